// SPDX-License-Identifier: MIT
#include "folder_queue.h"

#include <unordered_map>

namespace bmpbinary_cli {

namespace {

// Files taken at once: few enough that the workers of a folder finish
// close together, enough that the lock is seldom taken.
constexpr std::size_t kFilesATake = 8;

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
}

// The folder for a worker now in current (kNoFolder for none): the next
// folder nobody works in, while there is one; else the started folder with
// the most files left for each worker it would have, the worker's own
// folder counting as it is. A worker moves only for a folder that has
// clearly more to do (a quarter more for each worker), so that workers do
// not swap folders back and forth over a file or two. Only the folders
// started and not yet done are looked at, which are few: every one has had
// a worker, and each worker is in one.
std::size_t FolderQueue::PickGroup(std::size_t current) {
    if (current == kNoFolder || groups_[current].Left() == 0) {
        if (unstarted_ < groups_.size()) {
            started_.push_back(unstarted_);
            return unstarted_++;
        }
    } else if (unstarted_ < groups_.size()) {
        return current;
    }
    const auto share = [this, current](std::size_t g) {
        const Group& group = groups_[g];
        return static_cast<double>(group.Left()) /
               static_cast<double>(group.workers + (g == current ? 0 : 1));
    };
    std::size_t best = current != kNoFolder && groups_[current].Left() > 0 ? current : kNoFolder;
    double bestShare = best != kNoFolder ? share(best) * 1.25 : 0;
    for (std::size_t k = 0; k < started_.size();) {
        const std::size_t g = started_[k];
        if (groups_[g].Left() == 0) {
            started_[k] = started_.back(); // done: never looked at again
            started_.pop_back();
            continue;
        }
        if (g != current && share(g) > bestShare) {
            best = g;
            bestShare = share(g);
        }
        ++k;
    }
    return best;
}

bool FolderQueue::Take(std::size_t* group, std::vector<std::size_t>* files) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t picked = PickGroup(*group);
    if (picked != *group) {
        if (*group != kNoFolder) {
            --groups_[*group].workers;
        }
        *group = picked;
        if (picked != kNoFolder) {
            ++groups_[picked].workers;
        }
    }
    if (picked == kNoFolder) {
        return false;
    }
    Group& g = groups_[*group];
    const std::size_t first = g.next;
    const std::size_t fair = g.Left() / (2 * workers_);
    const std::size_t last = first + (fair < 1 ? 1 : fair < kFilesATake ? fair : kFilesATake);
    g.next = last;
    files->assign(g.files.begin() + static_cast<std::ptrdiff_t>(first),
                  g.files.begin() + static_cast<std::ptrdiff_t>(last));
    return true;
}

} // namespace bmpbinary_cli
