#pragma once

namespace quillet::server {

// Large rewrites allocate hundreds of megabytes in pieces below malloc's mmap threshold, and with
// 4 KiB pages touching that fresh memory dominates the request (a 64 MiB INSERT: 3.8 s against
// 2.2 s with huge pages, measured with bench/rewrite_round_trip.py's input). glibc advises its
// heaps to use transparent huge pages only when told so at start-up, through GLIBC_TUNABLES; so
// the server starts itself again once with the tunable set. An environment that sets
// GLIBC_TUNABLES already is left as it is. Returns only when nothing was replaced.
void restart_with_huge_page_heaps(char** argv);

}  // namespace quillet::server
