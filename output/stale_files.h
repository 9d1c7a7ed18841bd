// Leftovers of a run that was killed (SIGKILL, a crash, power loss) before it could remove its
// files: the hidden temporary ".NAME.part" (or ".NAME.partK") of the recovered file, the empty
// file NAME reserved for it and the block files it wrote.
//
// A run holds an open-file-description lock (F_OFD_SETLK) on its temporary for as long as it
// lives, and records on the temporary, in the extended attribute user.tolvane.run, the device and
// inode of the file it reserved. The kernel drops the lock when the run's process is gone, so a
// later run that can take it knows the owner is dead; the attribute tells that the temporary is
// one of ours (no user's file carries it) and which file under NAME is the reservation. Both work
// on ext4 and tmpfs; where user attributes are not supported nothing is recorded and nothing
// is ever removed.
#pragma once

#include <sys/stat.h>

#include <string>

#include "output/output_dir.h"

namespace tolvane {

inline constexpr char kRunAttribute[] = "user.tolvane.run";

// Marks the open temporary `fd` as a live run's: takes the lock (kept until every descriptor of
// this open is closed), then records the reserved file (null when none was reserved). Returns
// false when the lock could not be taken; the attribute is then not written. A failure to write
// the attribute only means the file cannot be cleaned up later.
bool mark_run_file(int fd, const struct stat* reserved);

// Takes the record off a temporary that became the recovered file.
void unmark_run_file(int fd);

// Marks the open block file `fd` as made by the run whose temporary is `run_tmp` (its fstat): a
// later run that removes that temporary as a killed run's removes the block file with it.
void mark_block_file(int fd, const struct stat& run_tmp);

// The name reserved for a temporary of the form ".NAME.part" or ".NAME.partK"; "" for a name of
// another form.
std::string reserved_name_of(const std::string& tmp_name);

// Removes from `dir` the temporaries whose run is gone and, with each, its reservation when that
// is still the same empty file and the block files it marked. Any other file is left alone: a
// temporary without the record, one whose lock is held, a reservation that is not empty or not
// the recorded file, a block file of another run or none. Returns the number of files removed.
int remove_stale_files(const OutputDir& dir);

} // namespace tolvane
