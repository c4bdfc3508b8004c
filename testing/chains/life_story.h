#pragma once

#include "testing/chains/user_chain.h"

namespace orvane::test {

// A user whose chain holds every kind of signed link, and one from the server.
struct LifeStory {
  LifeStory() {
    // Each comment gives the seqno, and the generation that the link brings.
    chain.Root(laptop, {NormalEmailDetails("ada@example.com", 2)});  // 1, generation 1
    chain.Add(phone);                                                // 2, generation 2
    chain.Approve(laptop);                                           // 3
    chain.RotatePUK(phone, /*divulge=*/{1});                         // 4, generation 3
    chain.RotateDevice(laptop);                                      // 5, generation 4
    chain.Rename(phone, "pocket");                                   // 6
    chain.AddAndApprove(laptop, backup);                             // 7
    chain.Append(UserEmailChangeLink(chain.state(), {{"ada@example.org"}}, /*time=*/8));  // 8
    chain.Add(kiosk);                              // 9, generation 5
    chain.Approve(laptop, /*revoke=*/{kiosk.id});  // 10, generation 6
    chain.Revoke(laptop, {phone.id});              // 11, generation 7
    chain.SetLockdown(laptop, true);               // 12
    chain.Add(tablet);                             // 13
  }

  UserChain chain{"ada"};
  ChainDevice laptop{"laptop"};
  const DeviceKey first_laptop_key = laptop.key;
  ChainDevice phone{"phone", DeviceType::PHONE};
  ChainDevice backup{"backup", DeviceType::BACKUP_KEY};
  ChainDevice kiosk{"kiosk"};
  ChainDevice tablet{"tablet", DeviceType::TABLET};
};

}  // namespace orvane::test
