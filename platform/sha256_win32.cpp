#include <windows.h>

#include "platform/sha256.h"
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <limits>
#include <new>

namespace scriptfix {
namespace {

// Opened once for the process and never closed: every hash object is made from it.
BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      handle = nullptr;
    }
    return handle;
  }();
  return provider;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() { Stop(); }
  void Start() {
    const BCRYPT_ALG_HANDLE provider = Sha256Provider();
    if (!provider ||
        !BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
      // The provider is part of every Windows since Vista; only a lack of memory stops it.
      throw std::bad_alloc();
    }
  }
  void Stop() {
    if (hash) BCryptDestroyHash(hash);
    hash = nullptr;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->Start(); }

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  // BCryptHashData takes a 32-bit length.
  constexpr std::size_t kMost = std::numeric_limits<ULONG>::max();
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kMost);
    BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                   static_cast<ULONG>(piece.size()), 0);
    bytes.remove_prefix(piece.size());
  }
}

Sha256Digest Sha256::Final() {
  Sha256Digest digest{};
  BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  state_->Stop();
  state_->Start();
  return digest;
}

}  // namespace scriptfix
