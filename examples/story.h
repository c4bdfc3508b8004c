// What the scenes of the demo share.
//
// The library is real, and so are its keys, its signatures and its encrypted databases. Only its
// surroundings are played: the key server runs in this process, and each computer is a pair of
// secret stores and a temporary folder. testing/service/ has the host that ties them together.

#pragma once

#include <iostream>
#include <stdexcept>
#include <string>

#include "orvane/service.h"
#include "testing/keyserver/key_server.h"
#include "testing/service/service_client.h"

namespace orvane::demo {

using test::Require;
using test::ServiceClient;

// What lasts from one scene to the next.
struct World {
  // Registers <name>@example.com with the key server, which is all that it knows of a new user.
  UserID AddUser(const std::string& name) {
    server.AddUser({.uid = UserID(name), .email = name + "@example.com", .account_id = "example"});
    return UserID(name);
  }

  test::KeyServer server;
  const UserID alice = AddUser("alice");
  ServiceClient laptop{server, alice, {.name = "Alice's laptop"}};
  const UserID bob = AddUser("bob");
  ServiceClient bobs_desktop{server, bob, {.name = "Bob's desktop"}};
};

// Tells one line of the story.
template <typename... Pieces>
void Say(const Pieces&... pieces) {
  ((std::cout << "  ") << ... << pieces) << std::endl;
}

// Ends the demo unless what the story is about to claim is true.
inline void Check(bool holds, const std::string& claim) {
  if (!holds) throw std::runtime_error("it is not true that " + claim);
}

// The scenes, each in the file of its name. story.cc has their order.
void FirstDevice(World& world);
void SecondDevice(World& world);
void Rollback(World& world);
void EncryptedMail(World& world);
void SecureMeeting(World& world);
void Voicemail(World& world);
void AccountRecovery(World& world);

// Plays them all. Throws if a check fails.
void TellStory();

}  // namespace orvane::demo
