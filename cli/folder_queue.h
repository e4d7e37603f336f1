/* SPDX-License-Identifier: MIT */
// The order a batch's workers take its files in. A list in find order
// holds a folder's files one after the other; workers that took them in
// turn would all create files in one output folder at once, and queue on
// that folder's lock and on its block group's inode bitmap. Here each
// worker keeps to a folder of its own for as long as there are folders
// enough. Once every folder has a worker, the workers are kept spread so
// that the folders finish together: a worker moves to the folder with the
// most files left for each of its workers when that is clearly more than
// its own folder has. Were they only moved once their folder had run out,
// the folders that got a worker fewer would lag, and every worker would end
// in the last of them, queueing on one lock.
//
// Within a folder each worker keeps a run of the folder's files of its
// own, which it takes from the front a few at a time (one at a time near
// the end, so that one file that waits long holds up few others); a worker
// that joins the folder, or has run out, takes a run nobody has, or else
// the back half of the longest run. A list in find order holds a folder's
// names in the order of their hashes, which is the order the output folder
// keeps them in too: workers that each keep to a run of names write into
// parts of the folder of their own, where workers taking the next few files
// in turn all wrote into the same block of the folder, each finding it
// changed by another processor, and held the folder's lock longer.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace bmpbinary_cli {

class FolderQueue {
  public:
    static constexpr std::size_t kNoFolder = static_cast<std::size_t>(-1);

    // Where a worker is: its folder (kNoFolder at first) and its run in it.
    struct Cursor {
        std::size_t group = kNoFolder;
        std::size_t run = kNoFolder;
    };

    // folders[k]: the output folder of file k; workers: how many take.
    FolderQueue(const std::vector<std::string>& folders, std::size_t workers);

    // The next few files, into *files, for the worker at *cursor; false
    // when none are left for it.
    bool Take(Cursor* cursor, std::vector<std::size_t>* files);

    // A run of a group's files, which one worker takes from the front.
    struct Run {
        std::size_t next = 0; // into the group's files
        std::size_t end = 0;
        bool owned = false;
        std::size_t Left() const { return end - next; }
    };

  private:
    struct Group {
        std::vector<std::size_t> files; // in the list's order
        std::vector<Run> runs;          // cover what is left of files
        std::size_t left = 0;
        std::size_t workers = 0;
    };
    static std::size_t Claimable(const Group& group);
    static std::size_t ClaimRun(Group* group);
    std::size_t PickGroup(const Cursor& cursor);

    std::mutex mutex_;
    std::vector<Group> groups_;
    std::size_t unstarted_ = 0;        // groups before this one have had a worker
    std::vector<std::size_t> started_; // groups started that may have files left
    std::size_t workers_;
};

} // namespace bmpbinary_cli
