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

// The next folder nobody works in; once there is none, the one with the
// fewest workers among those with files left, the most files left breaking
// ties.
std::size_t FolderQueue::PickGroup() {
    if (unstarted_ < groups_.size()) {
        return unstarted_++;
    }
    std::size_t best = kNoFolder;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        const Group& group = groups_[g];
        const std::size_t left = group.files.size() - group.next;
        if (left == 0) {
            continue;
        }
        if (best == kNoFolder || group.workers < groups_[best].workers ||
            (group.workers == groups_[best].workers &&
             left > groups_[best].files.size() - groups_[best].next)) {
            best = g;
        }
    }
    return best;
}

bool FolderQueue::Take(std::size_t* group, std::vector<std::size_t>* files) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (*group == kNoFolder || groups_[*group].next == groups_[*group].files.size()) {
        if (*group != kNoFolder) {
            --groups_[*group].workers;
        }
        *group = PickGroup();
        if (*group == kNoFolder) {
            return false;
        }
        ++groups_[*group].workers;
    }
    Group& g = groups_[*group];
    const std::size_t first = g.next;
    const std::size_t fair = (g.files.size() - first) / (2 * workers_);
    const std::size_t last = first + (fair < 1 ? 1 : fair < kFilesATake ? fair : kFilesATake);
    g.next = last;
    files->assign(g.files.begin() + static_cast<std::ptrdiff_t>(first),
                  g.files.begin() + static_cast<std::ptrdiff_t>(last));
    return true;
}

} // namespace bmpbinary_cli
