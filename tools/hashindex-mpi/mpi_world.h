// mpi_world: the ranks of one run of the program and the few ways they talk
// (MPI underneath): agreeing on success, sending one rank's bytes to
// another or to all, and reducing numbers.
//
// Every step where a rank may fail ends in agree(): all ranks learn the
// worst status, so that a failure on one rank ends the run on all of them
// before any of them goes on to the next step (and before anything is
// committed or printed). Messages of any size are sent in pieces that MPI's
// int counts can hold.
#ifndef HASHINDEX_MPI_MPI_WORLD_H
#define HASHINDEX_MPI_MPI_WORLD_H

#include <cstdint>
#include <string>
#include <vector>

namespace hashindex_mpi {

class world {
 public:
  world(int* argc, char*** argv);
  ~world();
  world(const world&) = delete;
  world& operator=(const world&) = delete;

  int rank() const { return rank_; }
  int size() const { return size_; }

  // The worst (largest) status of all ranks.
  int agree(int status) const;
  // `bytes` of rank `root` on every rank.
  void broadcast(std::string& bytes, int root = 0) const;
  // One message from this rank to rank `to`, received in order by recv().
  void send(int to, const std::string& bytes, int tag = 0) const {
    send(to, bytes.data(), bytes.size(), tag);
  }
  void send(int to, const char* data, uint64_t n, int tag = 0) const;
  std::string recv(int from, int tag = 0) const {
    std::string bytes;
    recv(from, bytes, tag);
    return bytes;
  }
  // The same into `bytes`, whose memory is reused from message to message.
  void recv(int from, std::string& bytes, int tag = 0) const;
  // The elementwise minimum, or sum, over all ranks, on every rank.
  void min_all(std::vector<float>& v) const;
  void sum_all(std::vector<long long>& v) const;
  // Each rank's `mine`, on every rank, in rank order.
  std::vector<std::string> all_gather(const std::string& mine) const;

 private:
  int rank_ = 0, size_ = 1;
};

}  // namespace hashindex_mpi

#endif  // HASHINDEX_MPI_MPI_WORLD_H
