// The image cipher over a 64 MiB image beside OpenSSL's own RC4 over the same buffer.
// Ours must keep up with the reference: it runs inside the flash job, before the first
// boot-monitor command is sent.
#include "firmware/cipher.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t IMAGE_BYTES = size_t(64) << 20;
const unsigned char KEY[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                               0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};

std::vector<uint8_t>& Image() {
  static std::vector<uint8_t> image = [] {
    std::vector<uint8_t> b(IMAGE_BYTES);
    std::mt19937_64 gen(42);
    for (size_t k = 0; k + 8 <= b.size(); k += 8) {
      uint64_t v = gen();
      std::memcpy(b.data() + k, &v, 8);
    }
    return b;
  }();
  return image;
}

void OursPass(std::vector<uint8_t>& image) {
  firmware::Rc4Cipher cipher;
  cipher.InitStr("A 35-character pass phrase, printed");
  cipher.Process(image.data(), image.size());
  cipher.Burn();
  benchmark::ClobberMemory();
}

// RC4 lives in OpenSSL's legacy provider; nullptr (and the benchmark skips) without it.
EVP_CIPHER* FetchRc4() {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  return legacy && deflt ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr) : nullptr;
}

void OpenSslPass(EVP_CIPHER_CTX* ctx, EVP_CIPHER* rc4, std::vector<uint8_t>& image) {
  // The default RC4 key length is 16; it must be set to 20 before the key goes in.
  EVP_EncryptInit_ex2(ctx, rc4, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, 20);
  EVP_EncryptInit_ex2(ctx, nullptr, KEY, nullptr, nullptr);
  // EVP_EncryptUpdate takes an int length: feed the image in chunks.
  constexpr size_t CHUNK = size_t(1) << 24;
  for (size_t off = 0; off < image.size(); off += CHUNK) {
    int outl = 0;
    EVP_EncryptUpdate(ctx, image.data() + off, &outl, image.data() + off,
                      int(std::min(CHUNK, image.size() - off)));
  }
  benchmark::ClobberMemory();
}

void BM_Rc4Cipher(benchmark::State& state) {
  auto& image = Image();
  for (auto _ : state) OursPass(image);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}

void BM_OpenSslRc4(benchmark::State& state) {
  EVP_CIPHER* rc4 = FetchRc4();
  if (!rc4) {
    state.SkipWithError("OpenSSL legacy provider with RC4 not available; no reference");
    return;
  }
  auto& image = Image();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) OpenSslPass(ctx, rc4, image);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.size()));
}

// Both in one loop body, so the ratio compares runs under the same machine load.
void BM_RatioOursToOpenSsl(benchmark::State& state) {
  EVP_CIPHER* rc4 = FetchRc4();
  if (!rc4) {
    state.SkipWithError("OpenSSL legacy provider with RC4 not available; no reference");
    return;
  }
  auto& image = Image();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  double ours = 0, ref = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    OursPass(image);
    auto t1 = std::chrono::steady_clock::now();
    OpenSslPass(ctx, rc4, image);
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    ref += std::chrono::duration<double>(t2 - t1).count();
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  // Above 1 means ours takes longer than OpenSSL's.
  state.counters["ours_over_openssl"] = ref > 0 ? ours / ref : 0;
  state.counters["ours_MiBps"] = ours > 0 ? double(state.iterations()) * 64 / ours : 0;
  state.counters["openssl_MiBps"] = ref > 0 ? double(state.iterations()) * 64 / ref : 0;
}

}  // namespace

BENCHMARK(BM_Rc4Cipher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslRc4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RatioOursToOpenSsl)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
