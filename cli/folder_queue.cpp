// SPDX-License-Identifier: MIT
#include "folder_queue.h"

#include <algorithm>
#include <unordered_map>

namespace bmpbinary_cli {

namespace {

// Files taken at once: few enough that the workers of a folder finish
// close together, enough that the lock is seldom taken.
constexpr std::size_t kFilesATake = 8;

// What a worker that claims the run gets of it.
std::size_t Claimed(const FolderQueue::Run& run) {
    return run.owned ? (run.Left() + 1) / 2 : run.Left();
}

} // namespace

FolderQueue::FolderQueue(const std::vector<std::string>& folders, std::size_t workers)
    : workers_(workers > 0 ? workers : 1) {
    std::unordered_map<std::string, std::size_t> groupOf;
    for (std::size_t k = 0; k < folders.size(); ++k) {
        const auto [at, added] = groupOf.try_emplace(folders[k], groups_.size());
        if (added) {
            groups_.emplace_back();
        }
        groups_[at->second].files.push_back(k);
    }
    for (Group& group : groups_) {
        group.left = group.files.size();
        group.runs.push_back(Run{0, group.files.size(), false});
    }
}

// How many files a worker that joins the group would get at once: the
// longest run nobody has, or the back half of the longest run a worker has,
// its last file included: the worker may be held up by the file it has.
std::size_t FolderQueue::Claimable(const Group& group) {
    std::size_t most = 0;
    for (const Run& run : group.runs) {
        most = std::max(most, Claimed(run));
    }
    return most;
}

// Gives the worker that asks a run of the group's: the longest one nobody
// has, else the back half of the longest one a worker has (Claimed).
// kNoFolder when there is none to have.
std::size_t FolderQueue::ClaimRun(Group* group) {
    std::vector<Run>& runs = group->runs;
    std::size_t best = kNoFolder;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (Claimed(runs[r]) > 0 && (best == kNoFolder || Claimed(runs[r]) > Claimed(runs[best]))) {
            best = r;
        }
    }
    if (best == kNoFolder) {
        return kNoFolder;
    }
    if (!runs[best].owned) {
        runs[best].owned = true;
        return best;
    }
    const std::size_t middle = runs[best].end - Claimed(runs[best]);
    runs.push_back(Run{middle, runs[best].end, true});
    runs[best].end = middle;
    return runs.size() - 1;
}

// The folder for the worker at cursor: its own while its run has files and
// folders nobody works in are left; else the next folder nobody works in,
// while there is one; else the started folder with the most files left for
// each worker it would have, the worker's own counting as it is. A worker
// moves only for a folder that has clearly more to do (a quarter more for
// each worker), so that workers do not swap folders back and forth over a
// file or two. Only the folders started and not yet done are looked at,
// which are few: every one has had a worker, and each worker is in one.
std::size_t FolderQueue::PickGroup(const Cursor& cursor) {
    const std::size_t current = cursor.group;
    const bool hasRun = current != kNoFolder && cursor.run != kNoFolder &&
                        groups_[current].runs[cursor.run].Left() > 0;
    if (unstarted_ < groups_.size()) {
        if (hasRun) {
            return current;
        }
        started_.push_back(unstarted_);
        return unstarted_++;
    }
    const auto share = [this, current](std::size_t g) {
        const Group& group = groups_[g];
        return static_cast<double>(group.left) /
               static_cast<double>(group.workers + (g == current ? 0 : 1));
    };
    std::size_t best =
        hasRun || (current != kNoFolder && Claimable(groups_[current]) > 0) ? current : kNoFolder;
    double bestShare = best != kNoFolder ? share(best) * 1.25 : 0;
    for (std::size_t k = 0; k < started_.size();) {
        const std::size_t g = started_[k];
        if (groups_[g].left == 0) {
            started_[k] = started_.back(); // done: never looked at again
            started_.pop_back();
            continue;
        }
        if (g != current && share(g) > bestShare && Claimable(groups_[g]) > 0) {
            best = g;
            bestShare = share(g);
        }
        ++k;
    }
    return best;
}

bool FolderQueue::Take(Cursor* cursor, std::vector<std::size_t>* files) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t picked = PickGroup(*cursor);
    if (picked != cursor->group && cursor->group != kNoFolder) {
        Group& left = groups_[cursor->group];
        --left.workers;
        if (cursor->run != kNoFolder) {
            left.runs[cursor->run].owned = false; // what it still has is for others
        }
        cursor->run = kNoFolder;
    }
    if (picked == kNoFolder) {
        cursor->group = kNoFolder;
        return false;
    }
    Group& group = groups_[picked];
    if (picked != cursor->group) {
        cursor->group = picked;
        ++group.workers;
    }
    if (cursor->run == kNoFolder || group.runs[cursor->run].Left() == 0) {
        if (cursor->run != kNoFolder) {
            group.runs[cursor->run].owned = false;
        }
        cursor->run = ClaimRun(&group); // PickGroup saw that there is one
    }
    Run& run = group.runs[cursor->run];
    const std::size_t fair = group.left / (2 * workers_);
    const std::size_t count = std::min(run.Left(), fair < 1             ? 1
                                                   : fair < kFilesATake ? fair
                                                                        : kFilesATake);
    files->assign(group.files.begin() + static_cast<std::ptrdiff_t>(run.next),
                  group.files.begin() + static_cast<std::ptrdiff_t>(run.next + count));
    run.next += count;
    group.left -= count;
    return true;
}

} // namespace bmpbinary_cli
