/* SPDX-License-Identifier: MIT */
// The order a batch's workers take its files in. A list in find order
// holds a folder's files one after the other; workers that took them in
// turn would all create files in one output folder at once, and queue on
// that folder's lock and on its block group's inode bitmap. Here each
// worker keeps to a folder of its own for as long as there are folders
// enough, taking its files a few at a time (one at a time near the end, so
// that one file that waits long holds up no other). Once every folder has
// a worker, the workers are kept spread so that the folders finish
// together: a worker moves to the folder with the most files left for each
// of its workers when that is clearly more than its own folder has. Were
// they only moved once their folder had run out, the folders that got a
// worker fewer would lag, and every worker would end in the last of them,
// queueing on one lock for the end of the batch.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace bmpbinary_cli {

class FolderQueue {
  public:
    // folders[k]: the output folder of file k; workers: how many take.
    FolderQueue(const std::vector<std::string>& folders, std::size_t workers);

    // The next few files, into *files, for the worker whose folder is
    // *group (kNoFolder at first); false when none are left.
    bool Take(std::size_t* group, std::vector<std::size_t>* files);

    static constexpr std::size_t kNoFolder = static_cast<std::size_t>(-1);

  private:
    struct Group {
        std::vector<std::size_t> files; // in the list's order
        std::size_t next = 0;
        std::size_t workers = 0;
        std::size_t Left() const { return files.size() - next; }
    };
    std::size_t PickGroup(std::size_t current);

    std::mutex mutex_;
    std::vector<Group> groups_;
    std::size_t unstarted_ = 0;        // groups before this one have had a worker
    std::vector<std::size_t> started_; // groups started that may have files left
    std::size_t workers_;
};

} // namespace bmpbinary_cli
