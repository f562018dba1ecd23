// SPDX-License-Identifier: Apache-2.0
// The hand-written baselines: what a careful program does with libcurl and
// libsodium alone, with everything that can be precomputed precomputed.

#include <curl/curl.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "load/plain_walk.hpp"
#include "load/workers.hpp"

namespace trelm_bench {
namespace {

// Load workers that talk to the service through libcurl directly. The factories rawAssert and
// rawQuery capture the URL, agent id and body once; each call to a factory builds a worker with
// its own RawHandle, whose constructor sets every curl option. Call() then only signs if asked,
// runs Perform() on the reused handle and checks the response. The posted body belongs to the
// factory's closure and curl holds a bare pointer to it, so a copy of the factory must outlive its
// workers.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl may call this several times for one response, so it appends. Returning anything other
// than size * n would make curl abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One reused easy handle with its header list and response buffer.
class RawHandle {
 public:
  RawHandle(const std::string& url, const std::string& agentId, const std::string* body)
      : easy(curl_easy_init()) {
    headers.reset(curl_slist_append(nullptr, ("X-Agent-Id: " + agentId).c_str()));
    if (body != nullptr) {
      // Appending to a non-empty list gives back the same head, so the owner in `headers` stays
      // right.
      curl_slist_append(headers.get(), "Content-Type: application/json");
    }
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which matters because several threads run
    // transfers at once.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    // curl also decompresses the reply, so `response` holds plain JSON.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    // curl keeps this address, so a RawHandle must stay where it was constructed; the workers hold
    // it as a direct member and are themselves heap-allocated.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
    if (body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // POSTFIELDS does not copy the data. The explicit size below means the body is not measured
      // as a C string.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
  }

  // The response body, or null on a transport failure or a status of 400 or more.
  const std::string* Perform() {
    // Clearing usually keeps the capacity for the next reply. It also means a pointer returned
    // earlier now sees the new contents.
    response.clear();
    if (curl_easy_perform(easy.get()) != CURLE_OK) return nullptr;
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status >= 400 ? nullptr : &response;
  }

 private:
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::string response;
};

class RawAssert final : public Worker {
 public:
  RawAssert(const std::string& url, const std::string& agentId, const std::string* body,
            bool signEach)
      : handle(url, agentId, body), sign(signEach) {
    // The key pair and signature only cost time here: the body sent is the precomputed one and
    // does not contain them.
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(digest.data(), digest.size());
  }

  bool Call() override {
    if (sign) {
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
      digest[0] = sig[0];  // keeps the signature live and varies the next message
    }
    const std::string* r = handle.Perform();
    return r != nullptr && !r->empty();
  }

 private:
  RawHandle handle;
  bool sign;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, 32> digest{};
  std::array<unsigned char, crypto_sign_BYTES> sig{};
};

class RawQuery final : public Worker {
 public:
  RawQuery(const std::string& url, const std::string& agentId, std::size_t records)
      : handle(url, agentId, nullptr), expect(records) {}

  bool Call() override {
    const std::string* r = handle.Perform();
    if (r == nullptr) return false;
    // walkQueryResult appends to its target, so each call needs a new, empty result.
    auto result = std::make_shared<trelm::QueryResult>();
    if (!walkQueryResult(parser, *r, *result)) return false;
    // Any other number of records counts as a failed call, even when the HTTP exchange succeeded.
    return result->Assertions.size() == expect;
  }

 private:
  RawHandle handle;
  std::size_t expect;
  simdjson::dom::parser parser;
};

}  // namespace

WorkerFactory rawAssert(const LoadOptions& opts, std::string body, std::string agentId, bool sign) {
  // One copy of the body serves every thread; the closure's shared_ptr keeps it alive.
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::string url = opts.url + "/v1/assert";
  return [shared, url, agentId, sign](int) -> std::unique_ptr<Worker> {
    return std::make_unique<RawAssert>(url, agentId, shared.get(), sign);
  };
}

WorkerFactory rawQuery(const LoadOptions& opts, std::string agentId, std::size_t expectRecords) {
  std::string url =
      opts.url + "/v1/query?lens=Consensus&limit=100&predicate=has_revenue&subject=Tesla_Inc";
  return [url, agentId, expectRecords](int) -> std::unique_ptr<Worker> {
    return std::make_unique<RawQuery>(url, agentId, expectRecords);
  };
}

}  // namespace trelm_bench
