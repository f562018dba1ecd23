// SPDX-License-Identifier: Apache-2.0
// The documentation's examples (generated sources next to this one) are only
// compiled and linked; none of them runs.
int main() { return 0; }
