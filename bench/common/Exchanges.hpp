// The bus benchmarks, written once over bench::Peer: round trip, throughput, the cost of one
// publish with a filtered subscriber matched, and a paced flood. Each starts its partner as a
// second process (this same program in mode "partner") and is bounded in time.
#pragma once

#include <string>

#include "Peer.hpp"

namespace bench {

// The main of a bus benchmark program. `system` names it in tables and CSV rows, unless
// --system NAME names the settings it runs under.
//   roundtrip    --domain D [--sizes 4,1K,64K,1M] [--count N] [--seconds S] [--csv FILE]
//   throughput   --domain D [--sizes 4,1K,64K] [--seconds S] [--csv FILE]
//   publish-cost --domain D [--sizes ...] [--filters none,ours,sql] [--count N] [--seconds S]
//                [--csv FILE]
//   unaddressed  --domain D [--rate R] [--seconds S] [--size B] [--partitions 0|1] [--csv FILE]
//   handler-burst --domain D [--count N] [--seconds S] [--csv FILE]
//   flood        --domain D --dest NAME [--topic T] [--rate R] [--seconds S] [--size B]
//   partner      --domain D [--name NAME] [--topic T] [--filter ours|sql] [--seconds S]
//                [--partitions 0|1]
int run_bus_benchmark(int argc, char** argv, const std::string& system, const PeerMaker& make_peer);

}  // namespace bench
