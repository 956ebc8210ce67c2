// SHA-256 of a session token, the hash every signed-in request computes before its session
// look-up, in the ways OpenSSL 3 offers, beside the service's own sha256() and hashToken().
// Each reports how many allocations OpenSSL makes per hash (counted through
// CRYPTO_set_mem_functions, set before OpenSSL's first allocation).
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/crypto.hpp"

namespace vantrelle {
namespace {

std::atomic<long> allocations{0};

void* countedMalloc(std::size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* countedRealloc(void* p, std::size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void countedFree(void* p, const char*, int) { std::free(p); }

// A token as the service issues them: 32 random bytes, base64url (43 characters).
const std::string& token() {
  static const std::string t = randomToken(32);
  return t;
}

template <class Hash>
void measure(benchmark::State& state, Hash hash) {
  const std::string& input = token();
  (void)hash(input);  // any one-time set-up is not counted
  const long before = allocations.load();
  for (auto _ : state) {
    Sha256Digest digest = hash(input);
    benchmark::DoNotOptimize(digest);
  }
  state.counters["allocs_per_hash"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

Sha256Digest evpDigest(const std::string& input) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return digest;
}

Sha256Digest oneShot(const std::string& input) {
  Sha256Digest digest{};
  if (SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
             digest.data()) == nullptr) {
    std::abort();
  }
  return digest;
}

const EVP_MD* fetched() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// One context per thread, initialised again for each hash.
Sha256Digest reusedContext(const std::string& input) {
  static thread_local EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256Digest digest{};
  if (EVP_DigestInit_ex2(ctx, fetched(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), nullptr) != 1) {
    std::abort();
  }
  return digest;
}

// One context per thread, initialised once; each hash copies it into a second context.
Sha256Digest copiedContext(const std::string& input) {
  static thread_local EVP_MD_CTX* initial = [] {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (EVP_DigestInit_ex2(c, fetched(), nullptr) != 1) std::abort();
    return c;
  }();
  static thread_local EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256Digest digest{};
  if (EVP_MD_CTX_copy_ex(ctx, initial) != 1 ||
      EVP_DigestUpdate(ctx, input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), nullptr) != 1) {
    std::abort();
  }
  return digest;
}

void BM_EvpDigest(benchmark::State& state) { measure(state, evpDigest); }
void BM_OneShotSHA256(benchmark::State& state) { measure(state, oneShot); }
void BM_ReusedContext(benchmark::State& state) { measure(state, reusedContext); }
void BM_CopiedContext(benchmark::State& state) { measure(state, copiedContext); }
void BM_ServiceSha256(benchmark::State& state) {
  measure(state, [](const std::string& input) { return sha256(input); });
}
void BM_ServiceHashToken(benchmark::State& state) {
  const std::string& input = token();
  (void)hashToken(input);
  const long before = allocations.load();
  for (auto _ : state) {
    std::string hash = hashToken(input);
    benchmark::DoNotOptimize(hash);
  }
  state.counters["allocs_per_hash"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_EvpDigest);
BENCHMARK(BM_OneShotSHA256);
BENCHMARK(BM_ReusedContext);
BENCHMARK(BM_CopiedContext);
BENCHMARK(BM_ServiceSha256);
BENCHMARK(BM_ServiceHashToken);

}  // namespace
}  // namespace vantrelle

int main(int argc, char** argv) {
  if (CRYPTO_set_mem_functions(vantrelle::countedMalloc, vantrelle::countedRealloc,
                               vantrelle::countedFree) != 1) {
    std::fprintf(stderr, "OpenSSL allocated before main: allocations are not counted\n");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
