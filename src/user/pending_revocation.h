// Devices that this device has sent links about that the chain did not show.

#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "orvane/ids.h"

namespace orvane {

class User;

// A key server may accept a revocation and go on serving the chain without it. Until the chain
// shows the devices revoked, this device boxes no new generation of the per-user key to them: the
// devices are recorded in the user's database before the revocation is sent, and forgotten once
// the chain shows them revoked, whoever revoked them, or once the user, reviewing the devices
// again, keeps them. The record is copied to the host's secret store, from which a database that is
// made anew takes it. A database that fails throws db::Error; a secret store that fails a write is
// logged, and the record is then kept in the database alone. One that cannot be read, or answers
// what is no record of ours, while the database holds no record throws, from every call but
// KeepAllBut, until it can; so does a record in the database that this build cannot read (a later
// build wrote it), until KeepAllBut starts the record anew.
class PendingRevocation : public Contextified, public LabelingLogger {
 public:
  using DeviceIDs = std::vector<OVDeviceID>;

  explicit PendingRevocation(GlobalContext* gctx);

  // The flag of a context in which this device revokes devices of its own accord (see
  // ForgetIfFailed): what it records there, and nobody else has, is marked as such.
  static std::string OwnAccordFlag();

  // Records `devices`. Outside a context with OwnAccordFlag, they are recorded on the user's word,
  // also those that this device's own revocation recorded before.
  void Record(const ContextPtr& ctx, const DeviceIDs& devices) const;
  // Runs `post` in a context with OwnAccordFlag; it sends a revocation of `devices` that this
  // device makes of its own accord, not on the user's word (the escrow device that a load revokes
  // or replaces). Where `post` throws, those of `devices` that it recorded, or found recorded by
  // another such post on its way, are forgotten once every such post for them has failed, in this
  // process or another: a later load makes that revocation again while it is still due, and one no
  // longer due holds back no new key. One recorded before the first of those posts began (by the
  // user, or by a post that the server accepted), one that the user asked for meanwhile, and one
  // whose post a kill cut short, stay recorded. A record that cannot be written before the post
  // sends nothing (db::Error).
  void ForgetIfFailed(const ContextPtr& ctx, const DeviceIDs& devices,
                      const std::function<void(const ContextPtr&)>& post) const;
  // The user has decided anew on every device, and revokes only `to_revoke`: forgets the others,
  // and holds those on the user's word. Needing nothing of the secret store's copy, it starts the
  // record from that decision where the copy cannot be read.
  void KeepAllBut(const ContextPtr& ctx, const DeviceIDs& to_revoke) const;
  // Those recorded that `user`, the own user as loaded, still lists as active. Forgets the others.
  DeviceIDs Unshown(const ContextPtr& ctx, const User& user) const;

  // Deletes the secret store's copies of this record and of the device's AbandonedBackupKeys, as
  // the device gives up its key: no later device reads them. Failures are logged.
  void ForgetCopies(const ContextPtr& ctx) const;

 private:
  std::string storageKey() const;
};

// Backup keys whose text was never handed out: should the chain show one, nobody holds its key, and
// it must not pass for the backup key that lockdown asks for. A key is recorded before its link is
// posted, and forgotten once its text is handed out, so that a failure or a kill in between leaves
// it recorded. The record outlives a database that is made anew as the one above does. A database
// that fails throws db::Error. A record, or a copy that fills an empty database, that this build
// cannot read (a later build wrote it) may have named any key: every key then counts as recorded,
// but those whose text this device hands out afterwards, and the record is started over so.
class AbandonedBackupKeys : public Contextified {
 public:
  explicit AbandonedBackupKeys(GlobalContext* gctx) : Contextified(gctx) {}

  // The flag of a context whose caller holds the text of that recorded key, and is about to show
  // it: in that context alone, the key counts as held.
  static std::string InHandFlag(const OVDeviceID& id);

  void Record(const ContextPtr& ctx, const OVDeviceID& id) const;
  void Forget(const ContextPtr& ctx, const OVDeviceID& id) const;
  bool Contains(const ContextPtr& ctx, const OVDeviceID& id) const;

 private:
  friend class PendingRevocation;
  std::string storageKey() const;
};

}  // namespace orvane
