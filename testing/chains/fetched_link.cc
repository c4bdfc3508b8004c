/*
 * Packs the parts of a link into the message that a server returns, and cuts stored links down to
 * pages and reduced batches. Every function works on copies, so the caller's chain keeps all its
 * fields.
 */
#include "testing/chains/fetched_link.h"

#include "core/proto_util.h"

namespace orvane::test {

v1::LinkGeneric ToFetchedLink(const v1::OuterLink& outer,
                              const google::protobuf::MessageLite& inner,
                              const v1::LinkSignatures& signatures,
                              const v1::LinkPreimages& preimages, int64_t ctime) {
  v1::LinkGeneric link;
  *link.mutable_outer() = outer;
  link.set_inner(protoSerializeToString(inner));
  if (!signatures.signatures().empty()) *link.mutable_link_signatures() = signatures;
  if (preimages.ByteSizeLong() != 0) *link.mutable_preimages() = preimages;
  link.mutable_untrusted_ctime()->set_time(ctime);
  return link;
}

FetchedLinks LinksAfter(const FetchedLinks& chain, uint64_t seqno, int limit) {
  FetchedLinks page;
  // Seqnos start at 1 and indexes at 0, so index `seqno` holds the link after it: 3 starts at
  // chain[3], whose seqno is 4.
  for (uint64_t i = seqno; i < static_cast<uint64_t>(chain.size()) && page.size() < limit; ++i) {
    *page.Add() = chain[static_cast<int>(i)];
  }
  return page;
}

FetchedLinks WithoutOmittableFields(FetchedLinks links) {
  for (int i = 0; i < links.size(); ++i) {
    v1::OuterLink& outer = *links[i].mutable_outer();
    outer.clear_chain_type();
    outer.clear_prev();
    // A reader that steps over a link cannot hash its inner link.
    if (outer.ignore_if_unsupported()) continue;
    outer.clear_body();
    // The first link keeps its seqno, as the batch has nothing before it to count from.
    if (i > 0 && links[i].has_link_signatures()) outer.clear_seqno();
  }
  return links;
}

FetchedLinks WithoutPreimages(FetchedLinks links) {
  for (v1::LinkGeneric& link : links) link.clear_preimages();
  return links;
}

}  // namespace orvane::test
