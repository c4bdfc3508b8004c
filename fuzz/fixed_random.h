// The fuzzing program's randomness: a fixed stream in place of the system's, so that the keys a
// target makes when it starts are the same in every run, and an input saved by one run still gets
// past the checks that depend on them in the next.

#pragma once

namespace orvane::test {

// Before anything draws a random byte. Every draw from then on, keys, nonces and all, comes from
// the stream.
void UseFixedRandomness();

}  // namespace orvane::test
