// The digest a result line carries with --hash: SHA-256 of a body before the view loads
// it (a fetched page exactly as it came over the connection, still coded when the server
// chose a content coding; an archive record's payload with its coding undone), so that a
// record of what was judged can be matched against a saved copy. libcrypto's EVP. Every
// body is digested block by block on its way to the check (batch/body_source.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/memory_stream.h"

struct evp_md_ctx_st;

namespace pagesentry {

// SHA-256 over bytes given in pieces. Move-only. Throws std::bad_alloc when libcrypto
// cannot get the memory it needs.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view bytes);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits; ends the
  // digest (Update may not follow).
  std::string FinishHex();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// A body consumer that digests every block on its way to `next` (none: the blocks end
// here). Both must outlive it.
class DigestingConsumer final : public BodyConsumer {
 public:
  DigestingConsumer(Sha256& digest, BodyConsumer* next) : digest_(digest), next_(next) {}
  void Consume(std::string_view block) override {
    digest_.Update(block);
    if (next_ != nullptr) next_->Consume(block);
  }

 private:
  Sha256& digest_;
  BodyConsumer* next_;
};

}  // namespace pagesentry
