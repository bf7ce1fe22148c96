// index_lock: the locks that let commands share an index, held on the file
// INDEX.lock beside INDEX.conf.
//
// Two locks on two bytes of that file. The writer lock (byte 0) is held
// exclusively by a command that changes the index, from before it reads the
// settings until its last file is written, so changes happen one at a time.
// The generation lock (byte 1) guards the step from INDEX.conf to the files
// it names: a reader holds it shared while it reads the settings and opens
// the generation's files, a writer holds it exclusively while it replaces
// INDEX.conf and removes the old generation. Once its files are open a
// reader lets go and keeps reading through its descriptors, which outlive the
// names, so a writer never waits for a long query and a reader never sees a
// generation disappear under it.
//
// The locks are open-file-description locks (F_OFD_SETLK): they belong to
// this object's descriptor, not to the process, so closing another
// descriptor of the same file (as a classic POSIX record lock would) never
// drops them, and two objects in one process exclude each other like two
// processes do. The lock file is never removed: a process waiting on a file
// that was unlinked and created anew would hold a lock nobody else sees.
#ifndef INDEX_LOCK_H
#define INDEX_LOCK_H

#include <string>

namespace hashindex {

// How commands behave when another command holds a lock they need: wait
// (saying so on a terminal), or fail at once with status 2. `command` names
// this command to those who find the lock taken.
void set_lock_waiting(bool wait);
void set_lock_holder_name(const std::string& command);

std::string lock_path(const std::string& index);

class index_lock {
 public:
  // Opens INDEX.lock, creating it when it is missing (never through a
  // symbolic link). A reader opens it for reading only, and where it can
  // neither open nor create it (read-only media, a file or folder of
  // another user) goes on unlocked: no writer of its kind can change that
  // index either.
  index_lock(const std::string& index, bool writer);
  ~index_lock();
  index_lock(const index_lock&) = delete;
  index_lock& operator=(const index_lock&) = delete;

  // The writer lock, exclusive; waits or fails as set_lock_waiting says.
  // The holder's name stays in the file while it holds the lock: a writer
  // clears it when it lets go, so that a command that changed nothing
  // leaves the lock file as it found it.
  void lock_writer();
  // The generation lock: shared for readers, exclusive for the commit.
  // The other side holds it only for a short step, which both wait out
  // quietly; held longer (by another program), a reader waits or fails as
  // set_lock_waiting says, and the commit always waits, both saying so on
  // a terminal.
  void share_generation();
  void own_generation();
  void release_generation();

 private:
  void set(int type, long byte, bool wait);
  std::string holder() const;

  std::string path_;
  int fd_ = -1;
  bool writer_ = false;  // holds the writer lock
};

}  // namespace hashindex

#endif  // INDEX_LOCK_H
