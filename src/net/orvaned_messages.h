// Every request and response of the key server. It is slow to compile: only implementations of
// IOrvanedClient include it, and callers include the messages that they use.

#pragma once

#include "proto/orvaned/v1/account_admin.pb.h"
#include "proto/orvaned/v1/attestation.pb.h"
#include "proto/orvaned/v1/device_key_post.pb.h"
#include "proto/orvaned/v1/event_post.pb.h"
#include "proto/orvaned/v1/key_signing.pb.h"
#include "proto/orvaned/v1/link_post.pb.h"
#include "proto/orvaned/v1/lookup.pb.h"
#include "proto/orvaned/v1/server_keys.pb.h"
#include "proto/orvaned/v1/sigchain_fetch.pb.h"
