# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts and tests that start trelm-devserver on port 0.
# Usage: URL=$(trelm_devserver_url FILE) || exit 1
# Waits up to 10 s for the "listening on http://HOST:PORT" line that the
# service writes to FILE (its standard output) and prints the URL; fails
# when it does not come.

trelm_devserver_url() {
  local file=$1 url= _
  for _ in $(seq 200); do
    url=$(sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$file" 2>/dev/null)
    if [ -n "$url" ]; then
      printf '%s\n' "$url"
      return 0
    fi
    sleep 0.05
  done
  return 1
}
