// Links in the form in which a key server stores and serves them.

#pragma once

#include <cstdint>

#include "sigchain/link_parts.h"
#include "sigchain/link_types.h"

namespace orvane::test {

// What the server makes of a posted link. `ctime` is its creation time, in nanoseconds.
v1::LinkGeneric ToFetchedLink(const v1::OuterLink& outer,
                              const google::protobuf::MessageLite& inner,
                              const v1::LinkSignatures& signatures,
                              const v1::LinkPreimages& preimages, int64_t ctime);

template <typename Inner>
v1::LinkGeneric ToFetchedLink(const user_sigchain_maker::LinkParts<Inner>& parts, int64_t ctime) {
  return ToFetchedLink(parts.outer_link, parts.inner_link, parts.signatures, parts.Preimages(),
                       ctime);
}

// The links of a whole chain that follow `seqno`, at most `limit` of them.
FetchedLinks LinksAfter(const FetchedLinks& chain, uint64_t seqno, int limit = INT32_MAX);

// A batch without the header fields that its reader can work out.
FetchedLinks WithoutOmittableFields(FetchedLinks links);

// A batch as it is served to a reader who may see none of its hidden values.
FetchedLinks WithoutPreimages(FetchedLinks links);

}  // namespace orvane::test
