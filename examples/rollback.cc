// The key server is not trusted: it cannot take back what a device has seen.

#include "examples/story.h"

namespace orvane::demo {
namespace {

// Leaves the server with the true chain up to `keep`, and two links of its own making after that.
void GrowFalseChain(World& world, const test::KeyServer::Snapshot& truth, uint64_t keep) {
  world.server.Restore(truth);
  // Any link will do to make room for the second: both are replaced.
  world.server.RevokeDevices(world.alice, {world.laptop.device_id()});
  world.server.Fork(ChainType::USER, world.alice.str(), keep);
}

}  // namespace

void Rollback(World& world) {
  test::KeyServer& server = world.server;
  const test::KeyServer::Snapshot truth = server.Save();
  const uint64_t links = server.Seqno(world.alice);

  server.RollBack(ChainType::USER, world.alice.str(), links - 1);
  Say("The server drops link ", links, ", the revocation. Every link that is left is genuine.");

  world.laptop.Restart();
  Check(!Require(world.laptop.GetIdentityAndDevices()).devices.back().active,
        "the phone stays revoked");
  Say("The laptop goes by what it has verified, even after a restart: the phone stays revoked.");

  GrowFalseChain(world, truth, links - 1);
  Say("The server adds links of its own, so that its version is the longer one.");
  const ErrorOrResult<IdentityAndDevices> answer = world.laptop.GetIdentityAndDevices();
  Check(answer.IsError(), "the laptop catches the rollback");
  Say("The laptop misses the link that it has seen, and refuses the whole chain:");
  Say("    ", answer.GetError().get_error_msg());

  server.Restore(truth);
  Check(Require(world.laptop.GetIdentityAndDevices()).seqno == links, "the true chain is accepted");
  Say("The server hands out the true chain again, and the laptop carries on.");
}

}  // namespace orvane::demo
