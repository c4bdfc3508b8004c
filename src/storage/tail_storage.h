#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/chain_types.h"
#include "core/context.h"
#include "storage/sigchain_storage.h"

namespace orvane {

namespace sigchain_utils {
class IChainState;
}

// The defence against a key server that rolls a chain back or forks it: the last link of every
// chain that was accepted is remembered for good, and the chain must contain it from then on.
//
// Loads overlap, and one may well have fetched a chain before another records a longer one. So a
// load takes a token before it fetches, and is held only to the tails recorded before that.
//
// Thread-safe. It must outlive its tokens.
class TailStorage {
 public:
  class Token {
   public:
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { owner_.tokenReleased(); }

    std::string printf() const;

   private:
    friend class TailStorage;
    Token(TailStorage& owner, uint64_t number) : owner_(owner), number_(number) {}

    TailStorage& owner_;
    const uint64_t number_;
  };

  explicit TailStorage(GlobalContext* gctx) : sigchain_storage_(gctx) {}

  // Never null.
  std::unique_ptr<Token> AcquireToken();

  // Throws ClientException if `state` lacks the tail that `token` is held to, and db::Error if that
  // tail cannot be read. Otherwise records the state's own tail, unless a later one is known. A
  // chain without an identity passes unrecorded.
  void CheckAndStoreTail(const ContextPtr& ctx, const Token& token,
                         const sigchain_utils::IChainState& state);

 private:
  struct Entry;
  struct LockedEntry;

  LockedEntry getTails(const ContextPtr& ctx, ChainType type, const std::string& iden);
  void tokenReleased();

  const SigchainStorage sigchain_storage_;

  // Taken before an entry's mutex, and never requested while one is held.
  std::mutex mutex_;
  uint64_t outstanding_tokens_ = 0;
  // Tokens and recorded tails are numbered from this one counter, which puts them in order.
  uint64_t last_number_ = 0;
  // Kept only while there are tokens.
  std::map<std::pair<std::string, ChainType>, std::shared_ptr<Entry>> entries_;
};

}  // namespace orvane
