// The program's use of MPI.
#include "mpi_world.h"

#include <mpi.h>

#include <algorithm>
#include <climits>

namespace hashindex_mpi {

namespace {

// The most bytes one MPI call moves here.
const uint64_t kPiece = 1u << 28;

}  // namespace

world::world(int* argc, char*** argv) {
  // MPI gets pointers to argc and argv because it may change them, so this has to come before the
  // command line is parsed.
  MPI_Init(argc, argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

world::~world() { MPI_Finalize(); }

// MPI_MAX picks the largest number, so a status must be larger the worse it is. Every rank has to
// make this call, or the others wait.
int world::agree(int status) const {
  int worst = status;
  MPI_Allreduce(&status, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return worst;
}

void world::broadcast(std::string& bytes, int root) const {
  uint64_t n = bytes.size();
  // The length goes first so that the other ranks can make room; on the root the resize changes
  // nothing.
  MPI_Bcast(&n, 1, MPI_UINT64_T, root, MPI_COMM_WORLD);
  bytes.resize(n);
  // A string of 600 MiB travels as pieces of 256, 256 and 88 MiB. An empty one sends only its
  // length.
  for (uint64_t at = 0; at < n; at += kPiece)
    MPI_Bcast(bytes.data() + at, (int)std::min(kPiece, n - at), MPI_BYTE, root,
              MPI_COMM_WORLD);
}

void world::send(int to, const char* data, uint64_t n, int tag) const {
  // recv() mirrors this order: length, then pieces cut by the same kPiece, all under one tag.
  MPI_Send(&n, 1, MPI_UINT64_T, to, tag, MPI_COMM_WORLD);
  for (uint64_t at = 0; at < n; at += kPiece)
    MPI_Send(data + at, (int)std::min(kPiece, n - at), MPI_BYTE, to, tag,
             MPI_COMM_WORLD);
}

void world::recv(int from, std::string& bytes, int tag) const {
  uint64_t n = 0;
  MPI_Recv(&n, 1, MPI_UINT64_T, from, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  bytes.resize(n);
  for (uint64_t at = 0; at < n; at += kPiece)
    MPI_Recv(bytes.data() + at, (int)std::min(kPiece, n - at), MPI_BYTE, from,
             tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

void world::min_all(std::vector<float>& v) const {
  // All ranks must pass vectors of one length, so either all of them skip the call or none does.
  if (!v.empty())
    MPI_Allreduce(MPI_IN_PLACE, v.data(), (int)v.size(), MPI_FLOAT, MPI_MIN,
                  MPI_COMM_WORLD);
}

void world::sum_all(std::vector<long long>& v) const {
  if (!v.empty())
    MPI_Allreduce(MPI_IN_PLACE, v.data(), (int)v.size(), MPI_LONG_LONG, MPI_SUM,
                  MPI_COMM_WORLD);
}

std::vector<std::string> world::all_gather(const std::string& mine) const {
  std::vector<std::string> all((size_t)size_);
  // Each rank is the root once, and all ranks walk the same order so that their broadcasts match.
  for (int r = 0; r < size_; r++) {
    all[(size_t)r] = r == rank_ ? mine : std::string();
    broadcast(all[(size_t)r], r);
  }
  return all;
}

}  // namespace hashindex_mpi
