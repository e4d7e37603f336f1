// SPDX-License-Identifier: MIT
#include "pixels/sauvola.h"

#include "pixels/bit_reversal.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "pixels/vector_units.h"
#include "pixels/worker_threads.h"

namespace bmpbinary {

bool IsSauvolaWindow(std::uint32_t window) {
    return window % 2 == 1 && window >= kSmallestSauvolaWindow && window <= kLargestSauvolaWindow;
}

namespace {

// A picture of fewer pixels is decided on the caller's thread alone: the
// threads would cost more to start than they save.
constexpr std::uint64_t kTeamLeastPixels = std::uint64_t{1} << 21;
// The most threads of one call, past which a wider team gained nothing on
// 8000 x 6000 (calls running at once share the processors besides, as
// TakeProcessorShare says); the narrowest strip, against its 2 * reach
// columns of overlap; and strips for each thread and the caller, so that a
// thread slowed by others on its processor leaves its share to the rest.
constexpr std::uint32_t kMostSauvolaThreads = 8;
constexpr std::uint32_t kStripLeastColumns = 256;
constexpr std::uint32_t kStripsEachThread = 3;
// Strips start at a multiple of this many columns: each writes whole bytes
// of the decisions, and mostly cache lines of its own.
constexpr std::uint32_t kStripAlignment = 64;
// The kept rows and the four bands (two of gray values, two of pixels
// where the team takes them) take at most kMethodBytes, but the bands at
// least kLeastBandBytes; a band is at most kMostBandRows rows. Each band is
// one hand-over to the team and back, which costs tens of microseconds.
constexpr std::uint64_t kMethodBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kLeastBandBytes = std::uint64_t{512} << 10;
constexpr std::uint32_t kMostBandRows = 512;
// A picture has at least so many bands where it is tall enough: the first
// band is read before any is decided, and the last decided after the
// reading, so that the thread that reads and the team overlap only so far.
constexpr std::uint32_t kLeastBands = 32;

// Columns of a strip whose running sums are taken at once: the strip's
// stretch of a row is decided this many columns at a time, a multiple of 8.
constexpr std::uint32_t kStretchColumns = 1024;

std::uint32_t PaddedColumns(std::uint32_t first, std::uint32_t last, std::uint32_t reach) {
    return last - first + 2 * reach;
}

// The strips' columns: equal widths rounded up to kStripAlignment, the last
// taking what is left.
std::vector<std::uint32_t> StripEdges(std::uint32_t width, std::uint32_t strips) {
    const std::uint32_t each =
        (width / strips + kStripAlignment - 1) / kStripAlignment * kStripAlignment;
    std::vector<std::uint32_t> edges{0};
    while (edges.back() < width) {
        const std::uint32_t next =
            edges.size() == strips ? width : std::min(width, edges.back() + std::max(each, 8u));
        edges.push_back(next);
    }
    return edges;
}

} // namespace

SauvolaShape SauvolaShapeFor(std::uint32_t width, std::uint32_t height, std::uint32_t window,
                             std::uint64_t pixelRowBytes, bool fetchesRows) {
    SauvolaShape shape;
    // The processors are asked for only where a team may start: a call on a
    // small picture, such as each of many arrays, makes no system call.
    const std::uint32_t processors =
        std::uint64_t{width} * height >= kTeamLeastPixels ? ProcessorsToRunOn() : 1;
    if (processors >= 2) {
        shape.threads = std::min(processors - 1, kMostSauvolaThreads);
        shape.strips = std::max(
            1u, std::min(width / kStripLeastColumns, kStripsEachThread * (shape.threads + 1)));
    }
    shape.fetchesRows = fetchesRows;
    const std::uint64_t kept =
        fetchesRows ? 0 : std::uint64_t{std::min(window - 1, height)} * width;
    const std::uint64_t bands =
        std::max(kLeastBandBytes, kMethodBytes - std::min(kMethodBytes, kept));
    const std::uint64_t fetched = fetchesRows ? 2 * std::uint64_t{width} : 0;
    const std::uint64_t row = 2 * (width + fetched + (shape.threads > 0 ? pixelRowBytes : 0));
    shape.bandRows = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(bands / row, height / kLeastBands), 1, kMostBandRows));
    return shape;
}

std::uint64_t SauvolaBytes(std::uint32_t width, std::uint32_t height, std::uint32_t window,
                           const SauvolaShape& shape) {
    const std::uint32_t bandRows = std::max(1u, shape.bandRows);
    const std::uint32_t reach = (window - 1) / 2;
    const std::uint64_t rowBits = (std::uint64_t{width} + 7) / 8;
    // The kept rows, or the two sets of two parts of rows fetched again.
    std::uint64_t bytes = shape.fetchesRows ? 4 * std::uint64_t{bandRows} * width
                                            : std::min(window - 1, height) * std::uint64_t{width};
    // Two bands of gray values, and two halves of the decisions.
    bytes += std::uint64_t{bandRows} * 2 * (std::uint64_t{width} + rowBits);
    const std::vector<std::uint32_t> edges = StripEdges(width, std::max(1u, shape.strips));
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        const std::uint64_t padded = PaddedColumns(edges[i], edges[i + 1], reach);
        // Two column sums, and the running sums of a stretch.
        const std::uint64_t stretch =
            std::min<std::uint64_t>(edges[i + 1] - edges[i], kStretchColumns) + 2 * reach + 1;
        bytes += padded * 8 + stretch * 12;
    }
    return bytes;
}

namespace {

// What the team is asked to do with each strip.
enum class SauvolaTask { kBand, kDrain };

// A band's work is first its gray values from its pixels, grayChunks
// pieces of kGrayChunkRows rows (none when its rows came as gray values or
// were taken ahead), then its strips, which wait for the band's gray
// values, then the next band's gray values taken ahead, aheadChunks pieces
// of its aheadCount rows. The band's first row and its buffer are fixed at
// the hand-over, so that the chunks taken ahead, which may still be under
// way once the band is collected, read nothing the caller changes then.
struct SauvolaWork {
    SauvolaTask task = SauvolaTask::kBand;
    std::uint32_t count = 0;
    std::uint32_t grayChunks = 0;
    std::uint32_t aheadChunks = 0;
    std::uint32_t aheadCount = 0;
    std::uint32_t top = 0;  // the band's first row
    std::uint32_t band = 0; // the band buffer its rows are in
    std::uint32_t strips = 0;
};

constexpr std::uint32_t kGrayChunkRows = 4;

std::uint32_t GrayChunksOf(std::uint32_t count) {
    return (count + kGrayChunkRows - 1) / kGrayChunkRows;
}

// The band's own tasks, which its collection waits for: its gray values
// and its strips; the chunks taken ahead come after them.
std::size_t BandTaskCount(SauvolaWork work) {
    return std::size_t{work.grayChunks} + work.strips;
}

std::size_t TaskCount(SauvolaWork work) {
    return BandTaskCount(work) + work.aheadChunks;
}

void DoTask(SauvolaRows* rows, std::size_t task, SauvolaWork work);

// One hand-over's tasks and how far they are.
struct SauvolaTeamWork {
    SauvolaWork work;
    std::size_t nextTask = 0;
    std::size_t grayDone = 0;  // of the band's own chunks
    std::size_t bandDone = 0;  // of the band's own tasks
    std::size_t aheadDone = 0; // of the chunks taken ahead
};

} // namespace

// Threads that decide the strips of each band. The caller hands a piece of
// work over under the mutex, raising the generation; each thread then takes
// the next task not taken, until none is left, and counts each task done:
// first what is left of the chunks the hand-over before took ahead, then
// the band's own chunks of gray values, then its strips, which wait for
// both, then the next band's chunks. A strip is worked on by one thread at
// a time, and its sums pass from one thread to the next through the mutex.
// Everything the work reads was written before the hand-over, and
// everything the band's tasks write is read after they are done, both
// under the mutex. The collection waits for the band's tasks alone: the
// chunks taken ahead go on meanwhile, into the band buffer the strips do
// not read and the caller no longer fills, and the next band's strips wait
// for them. A hand-over's work is recycled two hand-overs later, once the
// strips of the band between have waited for all of its tasks.
struct SauvolaTeam {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable grayReady;
    std::condition_variable done;
    std::uint64_t generation = 0;
    bool stopping = false;
    SauvolaRows* rows = nullptr;
    // works[current] was handed over last, the other the time before.
    SauvolaTeamWork works[2];
    std::uint32_t current = 0;
    WorkerThread threads[kMostSauvolaThreads];
    std::uint32_t started = 0;        // of threads
    std::uint32_t processorsHeld = 0; // given back when the team stops
};

void SauvolaTeamStop::operator()(SauvolaTeam* team) const {
    {
        const std::lock_guard<std::mutex> lock(team->mutex);
        team->stopping = true;
    }
    team->wake.notify_all();
    for (std::uint32_t i = 0; i < team->started; ++i) {
        team->threads[i].Join();
    }
    GiveBackProcessors(team->processorsHeld);
    delete team;
}

namespace {

bool BandIsDone(const SauvolaTeamWork& w) {
    return w.bandDone == BandTaskCount(w.work);
}

// The work of the next task to take, the one handed over before first;
// null when every task is taken.
SauvolaTeamWork* WorkWithTasksLeft(SauvolaTeam* team) {
    for (const std::uint32_t i : {1 - team->current, team->current}) {
        SauvolaTeamWork& w = team->works[i];
        if (w.nextTask < TaskCount(w.work)) {
            return &w;
        }
    }
    return nullptr;
}

// Counts task of w done, waking those that wait for it.
void CountTaskDone(SauvolaTeam* team, SauvolaTeamWork* w, std::size_t task) {
    const SauvolaWork& work = w->work;
    if (task >= BandTaskCount(work)) {
        if (++w->aheadDone == work.aheadChunks) {
            team->grayReady.notify_all();
        }
        return;
    }
    if (task < work.grayChunks && ++w->grayDone == work.grayChunks) {
        team->grayReady.notify_all();
    }
    if (++w->bandDone == BandTaskCount(work)) {
        team->done.notify_all();
    }
}

// Takes tasks until none is left, or for the caller (forBand) until the
// band handed over last is done. Called and returning with the lock held.
// The tasks are taken in order, and a strip waits only for chunks taken
// before it, so a thread that waits waits for threads at work.
void TakeTasks(SauvolaTeam* team, std::unique_lock<std::mutex>* lock, bool forBand) {
    SauvolaRows* rows = team->rows;
    while (!forBand || !BandIsDone(team->works[team->current])) {
        SauvolaTeamWork* w = WorkWithTasksLeft(team);
        if (w == nullptr) {
            return;
        }
        const std::size_t task = w->nextTask++;
        const SauvolaWork work = w->work;
        if (task >= work.grayChunks && task < BandTaskCount(work)) {
            const SauvolaTeamWork& before = team->works[1 - team->current];
            team->grayReady.wait(*lock, [&] {
                return w->grayDone == work.grayChunks &&
                       before.aheadDone == before.work.aheadChunks;
            });
        }
        lock->unlock();
        DoTask(rows, task, work);
        lock->lock();
        CountTaskDone(team, w, task);
    }
}

// The loop of each of the team's threads.
void RunTeamThread(void* teamOfThread) {
    auto* team = static_cast<SauvolaTeam*>(teamOfThread);
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(team->mutex);
    while (true) {
        team->wake.wait(lock, [&] { return team->stopping || team->generation != seen; });
        if (team->stopping) {
            return;
        }
        seen = team->generation;
        TakeTasks(team, &lock, false);
    }
}

// Starts the shape's threads, as many as the processors free in this
// process allow and will start; with none, the caller decides alone.
void StartTeam(SauvolaRows* rows, std::uint32_t threads) {
    if (threads == 0) {
        return;
    }
    rows->team.reset(new SauvolaTeam);
    SauvolaTeam* team = rows->team.get();
    const std::uint32_t share = TakeProcessorShare(std::min(threads, kMostSauvolaThreads));
    team->processorsHeld = 1 + share;
    while (team->started < share && team->threads[team->started].Start(RunTeamThread, team)) {
        ++team->started;
    }
}

bool HasThreads(const SauvolaRows& rows) {
    return rows.team != nullptr && rows.team->started > 0;
}

// Starts the work's tasks: the team's threads take them, or without them
// this thread does them all, in order.
void BeginWork(SauvolaRows* rows, SauvolaWork work) {
    work.strips = static_cast<std::uint32_t>(rows->strips.size());
    if (!HasThreads(*rows)) {
        for (std::size_t task = 0; task < TaskCount(work); ++task) {
            DoTask(rows, task, work);
        }
        return;
    }
    SauvolaTeam* team = rows->team.get();
    {
        const std::lock_guard<std::mutex> lock(team->mutex);
        team->rows = rows;
        team->current = 1 - team->current;
        team->works[team->current] = SauvolaTeamWork{work};
        ++team->generation;
    }
    team->wake.notify_all();
}

// Takes the band's tasks still left, then waits for the team's threads to
// finish theirs; the chunks taken ahead may go on.
void EndWork(SauvolaRows* rows) {
    if (!HasThreads(*rows)) {
        return;
    }
    SauvolaTeam* team = rows->team.get();
    std::unique_lock<std::mutex> lock(team->mutex);
    TakeTasks(team, &lock, true);
    team->done.wait(lock, [team] { return BandIsDone(team->works[team->current]); });
}

void StartStrip(SauvolaStrip* strip, std::uint32_t first, std::uint32_t last, std::uint32_t reach) {
    strip->first = first;
    strip->last = last;
    const std::size_t padded = PaddedColumns(first, last, reach);
    strip->columnSum.assign(padded, 0);
    strip->columnSquares.assign(padded, 0);
    const std::size_t running =
        std::min<std::size_t>(last - first, kStretchColumns) + 2 * reach + 1;
    strip->runningSum.assign(running, 0);
    const bool narrow = 2 * reach + 1 <= kNarrowSquaresLargestWindow;
    strip->runningSquares = std::vector<std::uint64_t>(narrow ? 0 : running);
    strip->narrowSquares = std::vector<std::uint32_t>(narrow ? running : 0);
}

} // namespace

void StartSauvolaBands(SauvolaRows* rows, std::uint32_t width, std::uint32_t height,
                       std::uint32_t window, std::uint32_t kMilli, const SauvolaShape& shape) {
    rows->team.reset();
    rows->source = SauvolaGraySource{};
    rows->pixelBands.clear();
    rows->width = width;
    rows->height = height;
    rows->reach = (window - 1) / 2;
    rows->k = static_cast<double>(kMilli) / 1000.0;
    const std::size_t slots = shape.fetchesRows ? 0 : std::min(window - 1, height);
    rows->kept.assign(slots * width, 0);
    rows->bandRows = std::max(1u, shape.bandRows);
    rows->fetchesRows = shape.fetchesRows;
    rows->fetch = SauvolaRowFetch{};
    rows->fetched.assign(shape.fetchesRows ? 4 * std::size_t{rows->bandRows} * width : 0, 0);
    rows->fetchedSets[0] = SauvolaFetchedRows{};
    rows->fetchedSets[1] = SauvolaFetchedRows{};
    rows->fetchSet = 0;
    rows->fetchFailed = false;
    rows->bitRowBytes = (std::size_t{width} + 7) / 8;
    rows->bands.clear();
    rows->bands.resize(2 * std::size_t{rows->bandRows} * width);
    rows->filling = 0;
    rows->inFlight = 0;
    rows->bits.assign(2 * std::size_t{rows->bandRows} * rows->bitRowBytes, 0);
    rows->workBits = 0;
    rows->givenBits = 0;
    rows->aheadRows = 0;
    const std::vector<std::uint32_t> edges = StripEdges(width, std::max(1u, shape.strips));
    rows->strips.resize(edges.size() - 1);
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        StartStrip(&rows->strips[i], edges[i], edges[i + 1], rows->reach);
    }
    rows->path = PixelPath::kScalar;
    for (PixelPath path : {PixelPath::kAVX2, PixelPath::kSSE2}) {
        if (CanUsePixelPath(path)) {
            rows->path = path;
            break;
        }
    }
    rows->pushed = 0;
    rows->decided = 0;
    StartTeam(rows, shape.threads);
}

void StartSauvola(SauvolaRows* rows, std::uint32_t width, std::uint32_t height,
                  std::uint32_t window, std::uint32_t kMilli) {
    StartSauvolaBands(rows, width, height, window, kMilli, SauvolaShape{});
}

namespace {

const std::uint8_t* BandStart(const SauvolaRows& rows, std::uint32_t band) {
    return rows.bands.data() + std::size_t{band} * rows.bandRows * rows.width;
}

// Where in rows.fetched the rows of part `part` of set `set` start.
std::size_t FetchedPartOffset(const SauvolaRows& rows, std::uint32_t set, std::uint32_t part) {
    return std::size_t{2 * set + part} * rows.bandRows * rows.width;
}

std::uint8_t* FetchedPart(SauvolaRows* rows, std::uint32_t set, std::uint32_t part) {
    return rows->fetched.data() + FetchedPartOffset(*rows, set, part);
}

// Row y before the band, among the rows fetched for the work: the work
// reads no other (FetchRowsOfWork), so the fallback to the first slot is
// never taken, and only keeps every read within the buffer.
const std::uint8_t* FetchedRowAt(const SauvolaRows& rows, std::uint32_t y) {
    const SauvolaFetchedRows& set = rows.fetchedSets[rows.fetchSet];
    for (std::uint32_t part = 0; part < 2; ++part) {
        if (y - set.first[part] < set.count[part]) {
            return rows.fetched.data() + FetchedPartOffset(rows, rows.fetchSet, part) +
                   std::size_t{y - set.first[part]} * rows.width;
        }
    }
    return rows.fetched.data();
}

// Row y of the gray values: in the band being decided from its first row on,
// else in its slot of the kept rows, or among the rows fetched again.
const std::uint8_t* RowAt(const SauvolaRows& rows, std::uint32_t y) {
    if (y >= rows.pushed) {
        return BandStart(rows, 1 - rows.filling) + std::size_t{y - rows.pushed} * rows.width;
    }
    if (rows.fetchesRows) {
        return FetchedRowAt(rows, y);
    }
    return rows.kept.data() + std::size_t{y % (2 * rows.reach)} * rows.width;
}

// Fetches again, into set `set`, the rows before row `before` that a band
// or a drain reads, its first decided row being firstDecided (reach rows
// before the band's first for a band, which may be before row 0) and count
// rows decided at most: the rows it decides, and those that leave its
// windows, reach rows earlier (WorkOnBand, WorkOnDrain). Each part is at
// most count rows, within bandRows. A fetch may return other bytes than
// went in (the input changed under the call): the column sums then hold
// other numbers, but they are unsigned and wrap, and no index or count is
// taken from them, so nothing is undefined and only the bits differ.
bool FetchRowsOfWork(SauvolaRows* rows, std::uint32_t set, std::int64_t firstDecided,
                     std::uint32_t count, std::uint32_t before) {
    SauvolaFetchedRows& fetched = rows->fetchedSets[set];
    fetched = SauvolaFetchedRows{};
    const std::int64_t firsts[2] = {firstDecided, firstDecided - rows->reach};
    for (std::uint32_t part = 0; part < 2; ++part) {
        const std::int64_t from = std::max<std::int64_t>(firsts[part], 0);
        const std::int64_t to = std::min<std::int64_t>(firsts[part] + count, before);
        if (to <= from) {
            continue;
        }
        const auto n = static_cast<std::uint32_t>(to - from);
        const auto first = static_cast<std::uint32_t>(from);
        if (rows->fetch.fetchRows == nullptr ||
            !rows->fetch.fetchRows(rows->fetch.user, first, n, FetchedPart(rows, set, part))) {
            fetched = SauvolaFetchedRows{};
            return false;
        }
        fetched.first[part] = first;
        fetched.count[part] = n;
    }
    fetched.forBand = before;
    return true;
}

// The rows a band from row `before` on reads from before it, whatever its
// count: those of a full band hold those of any shorter one.
bool FetchRowsOfBand(SauvolaRows* rows, std::uint32_t set, std::uint32_t before) {
    return FetchRowsOfWork(rows, set, std::int64_t{before} - rows->reach, rows->bandRows, before);
}

// The column sums change by a row entering the window (In) and one leaving
// it (Out), either or both; g * g fits 16 bits. Each path adds the same
// exact integers.
template <bool In, bool Out>
void UpdateColumnsScalar(std::uint32_t* sum, std::uint32_t* squares, const std::uint8_t* in,
                         const std::uint8_t* out, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < count; ++i) {
        const std::uint32_t a = In ? in[i] : 0;
        const std::uint32_t b = Out ? out[i] : 0;
        sum[i] += a - b;
        squares[i] += a * a - b * b;
    }
}

#if defined(BMPBINARY_HAVE_SSE2)
template <bool In, bool Out>
std::size_t UpdateColumnsSSE2(std::uint32_t* sum, std::uint32_t* squares, const std::uint8_t* in,
                              const std::uint8_t* out, std::size_t count) {
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i a = In ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)) : zero;
        const __m128i b = Out ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i)) : zero;
        for (int half = 0; half < 2; ++half) {
            const __m128i a16 = half == 0 ? _mm_unpacklo_epi8(a, zero) : _mm_unpackhi_epi8(a, zero);
            const __m128i b16 = half == 0 ? _mm_unpacklo_epi8(b, zero) : _mm_unpackhi_epi8(b, zero);
            const __m128i d = _mm_sub_epi16(a16, b16);
            const __m128i aa = _mm_mullo_epi16(a16, a16);
            const __m128i bb = _mm_mullo_epi16(b16, b16);
            const __m128i dLow = _mm_srai_epi32(_mm_unpacklo_epi16(d, d), 16);
            const __m128i dHigh = _mm_srai_epi32(_mm_unpackhi_epi16(d, d), 16);
            const __m128i qLow =
                _mm_sub_epi32(_mm_unpacklo_epi16(aa, zero), _mm_unpacklo_epi16(bb, zero));
            const __m128i qHigh =
                _mm_sub_epi32(_mm_unpackhi_epi16(aa, zero), _mm_unpackhi_epi16(bb, zero));
            auto* s = reinterpret_cast<__m128i*>(sum + i + 8 * half);
            auto* q = reinterpret_cast<__m128i*>(squares + i + 8 * half);
            _mm_storeu_si128(s, _mm_add_epi32(_mm_loadu_si128(s), dLow));
            _mm_storeu_si128(s + 1, _mm_add_epi32(_mm_loadu_si128(s + 1), dHigh));
            _mm_storeu_si128(q, _mm_add_epi32(_mm_loadu_si128(q), qLow));
            _mm_storeu_si128(q + 1, _mm_add_epi32(_mm_loadu_si128(q + 1), qHigh));
        }
    }
    return i;
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
template <bool In, bool Out>
BMPBINARY_TARGET_AVX2 std::size_t UpdateColumnsAVX2(std::uint32_t* sum, std::uint32_t* squares,
                                                    const std::uint8_t* in, const std::uint8_t* out,
                                                    std::size_t count) {
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i a = _mm256_cvtepu8_epi16(
            In ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)) : zero);
        const __m256i b = _mm256_cvtepu8_epi16(
            Out ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i)) : zero);
        const __m256i d = _mm256_sub_epi16(a, b);
        const __m256i aa = _mm256_mullo_epi16(a, a);
        const __m256i bb = _mm256_mullo_epi16(b, b);
        for (int half = 0; half < 2; ++half) {
            const __m128i dHalf =
                half == 0 ? _mm256_castsi256_si128(d) : _mm256_extracti128_si256(d, 1);
            const __m128i aaHalf =
                half == 0 ? _mm256_castsi256_si128(aa) : _mm256_extracti128_si256(aa, 1);
            const __m128i bbHalf =
                half == 0 ? _mm256_castsi256_si128(bb) : _mm256_extracti128_si256(bb, 1);
            auto* s = reinterpret_cast<__m256i*>(sum + i + 8 * half);
            auto* q = reinterpret_cast<__m256i*>(squares + i + 8 * half);
            _mm256_storeu_si256(
                s, _mm256_add_epi32(_mm256_loadu_si256(s), _mm256_cvtepi16_epi32(dHalf)));
            _mm256_storeu_si256(q,
                                _mm256_add_epi32(_mm256_loadu_si256(q),
                                                 _mm256_sub_epi32(_mm256_cvtepu16_epi32(aaHalf),
                                                                  _mm256_cvtepu16_epi32(bbHalf))));
        }
    }
    return i;
}
#endif

template <bool In, bool Out>
void UpdateColumnsOn(PixelPath path, std::uint32_t* sum, std::uint32_t* squares,
                     const std::uint8_t* in, const std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    switch (path) {
    case PixelPath::kAVX2:
#if defined(BMPBINARY_HAVE_AVX2)
        done = UpdateColumnsAVX2<In, Out>(sum, squares, in, out, count);
#endif
        break;
    case PixelPath::kSSE2:
#if defined(BMPBINARY_HAVE_SSE2)
        done = UpdateColumnsSSE2<In, Out>(sum, squares, in, out, count);
#endif
        break;
    case PixelPath::kScalar:
        break;
    }
    UpdateColumnsScalar<In, Out>(sum, squares, in, out, done, count);
}

// Adds a row entering the window to the strip's column sums and takes out
// one leaving it, either of them null.
void UpdateStripColumns(const SauvolaRows& rows, SauvolaStrip* strip, const std::uint8_t* entering,
                        const std::uint8_t* leaving) {
    // Padded column c is picture column first - reach + c: only those
    // inside the picture change.
    const std::uint32_t reach = rows.reach;
    const std::uint32_t from = strip->first >= reach ? 0 : reach - strip->first;
    const std::uint32_t to = std::min(PaddedColumns(strip->first, strip->last, reach),
                                      rows.width + reach - strip->first);
    std::uint32_t* sum = strip->columnSum.data() + from;
    std::uint32_t* squares = strip->columnSquares.data() + from;
    const std::size_t picture = strip->first + from - reach;
    const std::uint8_t* in = entering == nullptr ? nullptr : entering + picture;
    const std::uint8_t* out = leaving == nullptr ? nullptr : leaving + picture;
    if (in != nullptr && out != nullptr) {
        UpdateColumnsOn<true, true>(rows.path, sum, squares, in, out, to - from);
    } else if (in != nullptr) {
        UpdateColumnsOn<true, false>(rows.path, sum, squares, in, out, to - from);
    } else if (out != nullptr) {
        UpdateColumnsOn<false, true>(rows.path, sum, squares, in, out, to - from);
    }
}

// Running sums of two arrays of columns at once, each out[c + 1] = out[c] +
// in[c] modulo 2^32, for columns [from, count); out[0] is where they start.
void RunningSumsScalar(const std::uint32_t* sum, const std::uint32_t* squares,
                       std::uint32_t* runningSum, std::uint32_t* runningSquares, std::size_t from,
                       std::size_t count) {
    std::uint32_t s1 = runningSum[from];
    std::uint32_t s2 = runningSquares[from];
    for (std::size_t c = from; c < count; ++c) {
        s1 += sum[c];
        s2 += squares[c];
        runningSum[c + 1] = s1;
        runningSquares[c + 1] = s2;
    }
}

// The vector running sums add the same integers modulo 2^32, each vector's
// lanes summed among themselves by shifts, then the total before them
// added, which the next vector's total carries on.
#if defined(BMPBINARY_HAVE_SSE2)
__m128i PrefixOfFourSSE2(__m128i x) {
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    return _mm_add_epi32(x, _mm_slli_si128(x, 8));
}

std::size_t RunningSumsSSE2(const std::uint32_t* sum, const std::uint32_t* squares,
                            std::uint32_t* runningSum, std::uint32_t* runningSquares,
                            std::size_t count) {
    __m128i carrySum = _mm_set1_epi32(static_cast<std::int32_t>(runningSum[0]));
    __m128i carrySquares = _mm_set1_epi32(static_cast<std::int32_t>(runningSquares[0]));
    std::size_t c = 0;
    for (; c + 4 <= count; c += 4) {
        const __m128i s1 =
            PrefixOfFourSSE2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + c)));
        const __m128i s2 =
            PrefixOfFourSSE2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(squares + c)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(runningSum + c + 1),
                         _mm_add_epi32(s1, carrySum));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(runningSquares + c + 1),
                         _mm_add_epi32(s2, carrySquares));
        carrySum = _mm_add_epi32(carrySum, _mm_shuffle_epi32(s1, 0xFF));
        carrySquares = _mm_add_epi32(carrySquares, _mm_shuffle_epi32(s2, 0xFF));
    }
    return c;
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
BMPBINARY_TARGET_AVX2 __m256i PrefixOfEightAVX2(__m256i x) {
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
    // The low half's total, lane 3, added to each lane of the high half.
    return _mm256_add_epi32(x, _mm256_shuffle_epi32(_mm256_permute2x128_si256(x, x, 0x08), 0xFF));
}

BMPBINARY_TARGET_AVX2 std::size_t
RunningSumsAVX2(const std::uint32_t* sum, const std::uint32_t* squares, std::uint32_t* runningSum,
                std::uint32_t* runningSquares, std::size_t count) {
    const __m256i lastLane = _mm256_set1_epi32(7);
    __m256i carrySum = _mm256_set1_epi32(static_cast<std::int32_t>(runningSum[0]));
    __m256i carrySquares = _mm256_set1_epi32(static_cast<std::int32_t>(runningSquares[0]));
    std::size_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const __m256i s1 =
            PrefixOfEightAVX2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sum + c)));
        const __m256i s2 =
            PrefixOfEightAVX2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(squares + c)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(runningSum + c + 1),
                            _mm256_add_epi32(s1, carrySum));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(runningSquares + c + 1),
                            _mm256_add_epi32(s2, carrySquares));
        carrySum = _mm256_add_epi32(carrySum, _mm256_permutevar8x32_epi32(s1, lastLane));
        carrySquares = _mm256_add_epi32(carrySquares, _mm256_permutevar8x32_epi32(s2, lastLane));
    }
    return c;
}
#endif

// The running sums along `count` padded columns of the strip from column
// `from`, which make each window's sums two subtractions. The squares of a
// wide window take 64 bits, one column at a time.
void SumAlongStretch(PixelPath path, SauvolaStrip* strip, std::size_t from, std::size_t count) {
    const std::uint32_t* sum = strip->columnSum.data() + from;
    const std::uint32_t* squares = strip->columnSquares.data() + from;
    std::uint32_t* runningSum = strip->runningSum.data();
    if (strip->narrowSquares.empty()) {
        std::uint64_t* runningSquares = strip->runningSquares.data();
        std::uint32_t s1 = 0;
        std::uint64_t s2 = 0;
        for (std::size_t c = 0; c < count; ++c) {
            s1 += sum[c];
            s2 += squares[c];
            runningSum[c + 1] = s1;
            runningSquares[c + 1] = s2;
        }
        return;
    }
    std::uint32_t* narrow = strip->narrowSquares.data();
    std::size_t done = 0;
    switch (path) {
    case PixelPath::kAVX2:
#if defined(BMPBINARY_HAVE_AVX2)
        done = RunningSumsAVX2(sum, squares, runningSum, narrow, count);
#endif
        break;
    case PixelPath::kSSE2:
#if defined(BMPBINARY_HAVE_SSE2)
        done = RunningSumsSSE2(sum, squares, runningSum, narrow, count);
#endif
        break;
    case PixelPath::kScalar:
        break;
    }
    RunningSumsScalar(sum, squares, runningSum, narrow, done, count);
}

} // namespace

// Each operation is its own rounded step; the library builds with
// -ffp-contract=off, so none fuses. Sums and counts are exact integers below
// 2^37, so they convert to double exactly, and so are the column
// arithmetic's.
bool IsWhiteBySauvola(const StretchRow& r, std::size_t c) {
    const std::uint32_t s1 = r.runningSum[c + r.span] - r.runningSum[c];
    const std::uint64_t s2 = r.narrowSquares != nullptr
                                 ? std::uint64_t{r.narrowSquares[c + r.span] - r.narrowSquares[c]}
                                 : r.runningSquares[c + r.span] - r.runningSquares[c];
    const double x = r.firstColumn + static_cast<double>(c);
    const double columns = std::min(x + r.reach, r.lastColumn) - std::max(x - r.reach, 0.0) + 1;
    const double n = r.windowRows * columns;
    const double m = static_cast<double>(s1) / n;
    double v = static_cast<double>(s2) / n - m * m;
    if (v < 0) {
        v = 0;
    }
    const double s = std::sqrt(v);
    const double t = m * (1 + r.k * (s / 128 - 1));
    return static_cast<double>(r.gray[c]) >= t;
}

namespace {

// Columns [from, count) of the stretch one at a time, from a byte's first
// bit, into bits from its first byte; the bits past count in the last byte
// are 0.
void DecideSauvolaBitsScalar(const StretchRow& r, std::size_t from, std::size_t count,
                             std::uint8_t* bits) {
    for (std::size_t c = from; c < count; c += 8) {
        unsigned byte = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            const bool white = c + i < count && IsWhiteBySauvola(r, c + i);
            byte |= static_cast<unsigned>(white) << (7 - i);
        }
        bits[(c - from) / 8] = static_cast<std::uint8_t>(byte);
    }
}

// The vector loops below do the same operations in the same order, on two
// or four pixels at once: IEEE division, square root, multiplication,
// addition, subtraction, minimum and maximum round each lane exactly as the
// scalar instructions do. s / 128 is taken as s * (1 / 128), the same
// number: a power of two scales exactly, and s is 0 or far above the
// subnormals. The maximum with 0 turns -0.0 into 0.0, whose square root
// gives the same threshold. The sums of g * g, below 2^52, become doubles by
// setting the exponent of 2^52 over them and taking 2^52 away. They serve
// the windows wider than kNarrowSquaresLargestWindow.
#if defined(BMPBINARY_HAVE_SSE2)
std::size_t DecideSauvolaBitsSSE2(const StretchRow& r, std::size_t count, std::uint8_t* bits) {
    const __m128d one = _mm_set1_pd(1);
    const __m128d scale = _mm_set1_pd(1.0 / 128);
    const __m128d kk = _mm_set1_pd(r.k);
    const __m128d rowsOf = _mm_set1_pd(r.windowRows);
    const __m128d reach = _mm_set1_pd(r.reach);
    const __m128d lastColumn = _mm_set1_pd(r.lastColumn);
    const __m128i exponent = _mm_set1_epi64x(0x4330000000000000);
    const __m128d twoTo52 = _mm_set1_pd(4503599627370496.0);
    std::size_t c = 0;
    for (; c + 8 <= count; c += 8) {
        unsigned lanes = 0;
        for (std::size_t i = 0; i < 8; i += 2) {
            const std::size_t at = c + i;
            const auto* high = reinterpret_cast<const __m128i*>(r.runningSum + at + r.span);
            const auto* low = reinterpret_cast<const __m128i*>(r.runningSum + at);
            const __m128d s1 =
                _mm_cvtepi32_pd(_mm_sub_epi32(_mm_loadl_epi64(high), _mm_loadl_epi64(low)));
            const __m128i q = _mm_sub_epi64(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.runningSquares + at + r.span)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.runningSquares + at)));
            const __m128d s2 = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(q, exponent)), twoTo52);
            const double x = r.firstColumn + static_cast<double>(at);
            const __m128d xs = _mm_set_pd(x + 1, x);
            const __m128d columns =
                _mm_add_pd(_mm_sub_pd(_mm_min_pd(_mm_add_pd(xs, reach), lastColumn),
                                      _mm_max_pd(_mm_sub_pd(xs, reach), _mm_setzero_pd())),
                           one);
            const __m128d n = _mm_mul_pd(rowsOf, columns);
            const __m128d m = _mm_div_pd(s1, n);
            __m128d v = _mm_sub_pd(_mm_div_pd(s2, n), _mm_mul_pd(m, m));
            v = _mm_max_pd(v, _mm_setzero_pd());
            const __m128d s = _mm_sqrt_pd(v);
            const __m128d t = _mm_mul_pd(
                m, _mm_add_pd(one, _mm_mul_pd(kk, _mm_sub_pd(_mm_mul_pd(s, scale), one))));
            const __m128d gray = _mm_set_pd(r.gray[at + 1], r.gray[at]);
            lanes |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmpge_pd(gray, t))) << i;
        }
        bits[c / 8] = kBitReversal.byte[lanes];
    }
    return c;
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
BMPBINARY_TARGET_AVX2 std::size_t DecideSauvolaBitsAVX2(const StretchRow& r, std::size_t count,
                                                        std::uint8_t* bits) {
    const __m256d one = _mm256_set1_pd(1);
    const __m256d scale = _mm256_set1_pd(1.0 / 128);
    const __m256d kk = _mm256_set1_pd(r.k);
    const __m256d rowsOf = _mm256_set1_pd(r.windowRows);
    const __m256d reach = _mm256_set1_pd(r.reach);
    const __m256d lastColumn = _mm256_set1_pd(r.lastColumn);
    const __m256d lanesAt = _mm256_setr_pd(0, 1, 2, 3);
    const __m256i exponent = _mm256_set1_epi64x(0x4330000000000000);
    const __m256d twoTo52 = _mm256_set1_pd(4503599627370496.0);
    std::size_t c = 0;
    for (; c + 8 <= count; c += 8) {
        unsigned lanes = 0;
        for (std::size_t i = 0; i < 8; i += 4) {
            const std::size_t at = c + i;
            const __m128i s1i = _mm_sub_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.runningSum + at + r.span)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.runningSum + at)));
            const __m256d s1 = _mm256_cvtepi32_pd(s1i);
            const __m256i q = _mm256_sub_epi64(
                _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(r.runningSquares + at + r.span)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.runningSquares + at)));
            const __m256d s2 =
                _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(q, exponent)), twoTo52);
            const __m256d xs =
                _mm256_add_pd(_mm256_set1_pd(r.firstColumn + static_cast<double>(at)), lanesAt);
            const __m256d columns = _mm256_add_pd(
                _mm256_sub_pd(_mm256_min_pd(_mm256_add_pd(xs, reach), lastColumn),
                              _mm256_max_pd(_mm256_sub_pd(xs, reach), _mm256_setzero_pd())),
                one);
            const __m256d n = _mm256_mul_pd(rowsOf, columns);
            const __m256d m = _mm256_div_pd(s1, n);
            __m256d v = _mm256_sub_pd(_mm256_div_pd(s2, n), _mm256_mul_pd(m, m));
            v = _mm256_max_pd(v, _mm256_setzero_pd());
            const __m256d s = _mm256_sqrt_pd(v);
            const __m256d t = _mm256_mul_pd(
                m,
                _mm256_add_pd(one, _mm256_mul_pd(kk, _mm256_sub_pd(_mm256_mul_pd(s, scale), one))));
            std::int32_t four = 0;
            std::memcpy(&four, r.gray + at, 4);
            const __m256d gray = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
            lanes |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(gray, t, _CMP_GE_OQ)))
                     << i;
        }
        bits[c / 8] = kBitReversal.byte[lanes];
    }
    return c;
}
#endif

#if defined(BMPBINARY_HAVE_SSE2)
// The quick decisions, for windows up to kNarrowSquaresLargestWindow, take
// the sign of g - T from a cheap threshold Tq in float, and the double
// formula only where that sign is in doubt. Tq is computed from the exact
// integer D = n * S2 - S1 * S1 (below 2^48, so exact in double), whose
// square root over n is the window's standard deviation without the
// cancellation of S2 / n - m * m:
//   r = 1 / n, M = S1 * r, Q = sqrt(D), Sg = Q * r,
//   Tq = M * ((1 - k) + (k / 128) * Sg), d = g - Tq,
// each step rounded to float. The pixel is white when d > E, black when
// d < -E, and else decided by IsWhiteBySauvola. A window whose S1 is 0 is
// white: its pixels are 0, so m, v and s are 0 and T is 0 or -0.
//
// The bound E. Let m = S1 / n, sg = sqrt(D) / n and T* the real value of
// m * (1 + k * (sg / 128 - 1)), k being the double k. For any pixels,
// 0 <= m <= 255, S2 <= 255 * S1 so sg^2 <= 255 m - m^2 <= 127.5^2, and
// n <= 65025, S1 < 2^24, so S1 and n convert to float exactly. With
// u = 2^-24 and U = 2^-53, each rounding a factor (1 + e), |e| <= u or U:
// - Float: M = m (1 + 2.01u at most); Sg = sg (1 + 3.51u) (D to float, its
//   square root at half the relative error and its rounding, r, the
//   product); k / 128 is exact in double and 1 - k rounds twice, so
//   (k / 128) * Sg errs by 5.51u relatively, (1 - k) + that by
//   u (2.02 |1 - k| + 6.49 k), as sg / 128 < 0.9961; the product with M
//   then by 255 u (5.05 |1 - k| + 9.52 k), and d, rounded once more, by
//   Ef = 255 u (1 + 6.1 |1 - k| + 10.6 k) from g - T*.
// - Double: the cancellation in v = S2 / n - m * m leaves it within
//   4.27 * 65025 U = 3.09e-11 of sg^2 (S2 / n and m * m are below 65025, and
//   the clamp at 0 only comes closer), and |sqrt(a) - sqrt(b)| <=
//   sqrt(|a - b|), so s is within 5.56e-6 of sg, s / 128 - 1 within
//   4.35e-8, and T within Ed = 255 (4.37e-8 k + 3.02 U (|1 - k| + k)) of T*.
// So d > Ef + Ed means g > T* + Ed >= T, white, and d < -(Ef + Ed) means
// g < T* - Ed <= T, black. Nothing in this needs a range of k: it holds
// for every k >= 0 that kMilli / 1000 gives, floats reaching far beyond
// 255 * k; only the margin grows with k, and the pixels within it with it.
// A fused multiply-add would skip a rounding, which the bound allows for.
// A lane whose sums are not a window's (D < 0: a NaN) fails both
// comparisons and goes to the double formula.
struct QuickSauvola {
    float oneLessK;
    float kOver128;
    float margin; // E, rounded up to a float
};

QuickSauvola QuickSauvolaFor(double k) {
    const double u = 1.0 / 16777216.0;
    const double bigU = u / 536870912.0;
    const double farFromOne = std::fabs(1 - k);
    const double ef = 255 * u * (1 + 6.1 * farFromOne + 10.6 * k);
    const double ed = 255 * (4.37e-8 * k + 3.02 * bigU * (farFromOne + k));
    return QuickSauvola{static_cast<float>(1 - k), static_cast<float>(k / 128),
                        static_cast<float>((ef + ed) * 1.001)};
}

// The lanes of an eight-column block of the quick decisions that were in
// doubt, decided by the double formula: white sets the lane's bit.
unsigned DecideDoubtfulLanes(const StretchRow& r, std::size_t at, unsigned lanes,
                             unsigned doubtful) {
    for (unsigned i = 0; i < 8; ++i) {
        if ((doubtful >> i & 1u) != 0 && IsWhiteBySauvola(r, at + i)) {
            lanes |= 1u << i;
        }
    }
    return lanes;
}

// Whether the eight columns from at all have windows of the full width.
bool IsInteriorBlock(const StretchRow& r, std::size_t at) {
    const double x = r.firstColumn + static_cast<double>(at);
    return x - r.reach >= 0 && x + 7 + r.reach <= r.lastColumn;
}

// The counts of pixels of the windows of two columns from x, in double.
__m128d WindowCountsSSE2(const StretchRow& r, double x) {
    const __m128d xs = _mm_set_pd(x + 1, x);
    const __m128d reach = _mm_set1_pd(r.reach);
    const __m128d columns =
        _mm_add_pd(_mm_sub_pd(_mm_min_pd(_mm_add_pd(xs, reach), _mm_set1_pd(r.lastColumn)),
                              _mm_max_pd(_mm_sub_pd(xs, reach), _mm_setzero_pd())),
                   _mm_set1_pd(1));
    return _mm_mul_pd(_mm_set1_pd(r.windowRows), columns);
}

// Four unsigned 32-bit lanes, the two of `high` or the low two, to double.
__m128d UnsignedToDoubleSSE2(__m128i x, bool high) {
    const __m128i signedX = _mm_xor_si128(x, _mm_set1_epi32(INT32_MIN));
    const __m128i two = high ? _mm_shuffle_epi32(signedX, 0xEE) : signedX;
    return _mm_add_pd(_mm_cvtepi32_pd(two), _mm_set1_pd(2147483648.0));
}

std::size_t DecideQuickSauvolaBitsSSE2(const StretchRow& r, std::size_t count, std::uint8_t* bits) {
    const QuickSauvola q = QuickSauvolaFor(r.k);
    const __m128 oneLessK = _mm_set1_ps(q.oneLessK);
    const __m128 kOver128 = _mm_set1_ps(q.kOver128);
    const __m128 margin = _mm_set1_ps(q.margin);
    const __m128 lessMargin = _mm_set1_ps(-q.margin);
    const double interior = r.windowRows * static_cast<double>(r.span);
    const __m128 interiorReciprocal = _mm_set1_ps(1.0f / static_cast<float>(interior));
    const __m128i zero = _mm_setzero_si128();
    std::size_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const bool full = IsInteriorBlock(r, c);
        unsigned lanes = 0;
        unsigned doubtful = 0;
        for (std::size_t i = 0; i < 8; i += 4) {
            const std::size_t at = c + i;
            const auto* p1 = reinterpret_cast<const __m128i*>(r.runningSum + at);
            const auto* p2 = reinterpret_cast<const __m128i*>(r.narrowSquares + at);
            const auto* p1Far = reinterpret_cast<const __m128i*>(r.runningSum + at + r.span);
            const auto* p2Far = reinterpret_cast<const __m128i*>(r.narrowSquares + at + r.span);
            const __m128i s1 = _mm_sub_epi32(_mm_loadu_si128(p1Far), _mm_loadu_si128(p1));
            const __m128i s2 = _mm_sub_epi32(_mm_loadu_si128(p2Far), _mm_loadu_si128(p2));
            const double x = r.firstColumn + static_cast<double>(at);
            const __m128d nLow = full ? _mm_set1_pd(interior) : WindowCountsSSE2(r, x);
            const __m128d nHigh = full ? _mm_set1_pd(interior) : WindowCountsSSE2(r, x + 2);
            const __m128 reciprocal =
                full ? interiorReciprocal
                     : _mm_div_ps(_mm_set1_ps(1),
                                  _mm_movelh_ps(_mm_cvtpd_ps(nLow), _mm_cvtpd_ps(nHigh)));
            const __m128d s1Low = _mm_cvtepi32_pd(s1);
            const __m128d s1High = _mm_cvtepi32_pd(_mm_shuffle_epi32(s1, 0xEE));
            const __m128d dLow = _mm_sub_pd(_mm_mul_pd(nLow, UnsignedToDoubleSSE2(s2, false)),
                                            _mm_mul_pd(s1Low, s1Low));
            const __m128d dHigh = _mm_sub_pd(_mm_mul_pd(nHigh, UnsignedToDoubleSSE2(s2, true)),
                                             _mm_mul_pd(s1High, s1High));
            const __m128 d = _mm_movelh_ps(_mm_cvtpd_ps(dLow), _mm_cvtpd_ps(dHigh));
            const __m128 sigma = _mm_mul_ps(_mm_sqrt_ps(d), reciprocal);
            const __m128 mean = _mm_mul_ps(_mm_cvtepi32_ps(s1), reciprocal);
            const __m128 t = _mm_mul_ps(mean, _mm_add_ps(oneLessK, _mm_mul_ps(kOver128, sigma)));
            std::int32_t four = 0;
            std::memcpy(&four, r.gray + at, 4);
            const __m128i g32 =
                _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
            const __m128 diff = _mm_sub_ps(_mm_cvtepi32_ps(g32), t);
            const __m128 white =
                _mm_or_ps(_mm_cmpgt_ps(diff, margin), _mm_castsi128_ps(_mm_cmpeq_epi32(s1, zero)));
            const __m128 sure = _mm_or_ps(white, _mm_cmplt_ps(diff, lessMargin));
            lanes |= static_cast<unsigned>(_mm_movemask_ps(white)) << i;
            doubtful |= (~static_cast<unsigned>(_mm_movemask_ps(sure)) & 0xFu) << i;
        }
        if (doubtful != 0) {
            lanes = DecideDoubtfulLanes(r, c, lanes, doubtful);
        }
        bits[c / 8] = kBitReversal.byte[lanes];
    }
    return c;
}
#endif

#if defined(BMPBINARY_HAVE_AVX2)
// The counts of pixels of the windows of four columns from x, in double.
BMPBINARY_TARGET_AVX2 __m256d WindowCountsAVX2(const StretchRow& r, double x) {
    const __m256d xs = _mm256_add_pd(_mm256_set1_pd(x), _mm256_setr_pd(0, 1, 2, 3));
    const __m256d reach = _mm256_set1_pd(r.reach);
    const __m256d columns = _mm256_add_pd(
        _mm256_sub_pd(_mm256_min_pd(_mm256_add_pd(xs, reach), _mm256_set1_pd(r.lastColumn)),
                      _mm256_max_pd(_mm256_sub_pd(xs, reach), _mm256_setzero_pd())),
        _mm256_set1_pd(1));
    return _mm256_mul_pd(_mm256_set1_pd(r.windowRows), columns);
}

// Four unsigned 32-bit lanes to double: the sign bit flipped, then 2^31
// added back, both exact.
BMPBINARY_TARGET_AVX2 __m256d UnsignedToDoubleAVX2(__m128i x) {
    return _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(x, _mm_set1_epi32(INT32_MIN))),
                         _mm256_set1_pd(2147483648.0));
}

// D = n * S2 - S1 * S1 of four lanes, exact in double, rounded to float.
BMPBINARY_TARGET_AVX2 __m128 SpreadOfFourAVX2(__m256d n, __m128i s1, __m128i s2) {
    const __m256d sum = _mm256_cvtepi32_pd(s1);
    return _mm256_cvtpd_ps(
        _mm256_sub_pd(_mm256_mul_pd(n, UnsignedToDoubleAVX2(s2)), _mm256_mul_pd(sum, sum)));
}

BMPBINARY_TARGET_AVX2 std::size_t DecideQuickSauvolaBitsAVX2(const StretchRow& r, std::size_t count,
                                                             std::uint8_t* bits) {
    const QuickSauvola q = QuickSauvolaFor(r.k);
    const __m256 oneLessK = _mm256_set1_ps(q.oneLessK);
    const __m256 kOver128 = _mm256_set1_ps(q.kOver128);
    const __m256 margin = _mm256_set1_ps(q.margin);
    const __m256 lessMargin = _mm256_set1_ps(-q.margin);
    const double interior = r.windowRows * static_cast<double>(r.span);
    const __m256d interiorCount = _mm256_set1_pd(interior);
    const __m256 interiorReciprocal = _mm256_set1_ps(1.0f / static_cast<float>(interior));
    std::size_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const auto* p1 = reinterpret_cast<const __m256i*>(r.runningSum + c);
        const auto* p2 = reinterpret_cast<const __m256i*>(r.narrowSquares + c);
        const auto* p1Far = reinterpret_cast<const __m256i*>(r.runningSum + c + r.span);
        const auto* p2Far = reinterpret_cast<const __m256i*>(r.narrowSquares + c + r.span);
        const __m256i s1 = _mm256_sub_epi32(_mm256_loadu_si256(p1Far), _mm256_loadu_si256(p1));
        const __m256i s2 = _mm256_sub_epi32(_mm256_loadu_si256(p2Far), _mm256_loadu_si256(p2));
        __m256d nLow = interiorCount;
        __m256d nHigh = interiorCount;
        __m256 reciprocal = interiorReciprocal;
        if (!IsInteriorBlock(r, c)) {
            const double x = r.firstColumn + static_cast<double>(c);
            nLow = WindowCountsAVX2(r, x);
            nHigh = WindowCountsAVX2(r, x + 4);
            const __m256 n = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(nLow)),
                                                  _mm256_cvtpd_ps(nHigh), 1);
            reciprocal = _mm256_div_ps(_mm256_set1_ps(1), n);
        }
        const __m128 dLow =
            SpreadOfFourAVX2(nLow, _mm256_castsi256_si128(s1), _mm256_castsi256_si128(s2));
        const __m128 dHigh = SpreadOfFourAVX2(nHigh, _mm256_extracti128_si256(s1, 1),
                                              _mm256_extracti128_si256(s2, 1));
        const __m256 d = _mm256_insertf128_ps(_mm256_castps128_ps256(dLow), dHigh, 1);
        const __m256 sigma = _mm256_mul_ps(_mm256_sqrt_ps(d), reciprocal);
        const __m256 mean = _mm256_mul_ps(_mm256_cvtepi32_ps(s1), reciprocal);
        const __m256 t =
            _mm256_mul_ps(mean, _mm256_add_ps(oneLessK, _mm256_mul_ps(kOver128, sigma)));
        const __m256 gray = _mm256_cvtepi32_ps(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.gray + c))));
        const __m256 diff = _mm256_sub_ps(gray, t);
        const __m256 white =
            _mm256_or_ps(_mm256_cmp_ps(diff, margin, _CMP_GT_OQ),
                         _mm256_castsi256_ps(_mm256_cmpeq_epi32(s1, _mm256_setzero_si256())));
        const __m256 sure = _mm256_or_ps(white, _mm256_cmp_ps(diff, lessMargin, _CMP_LT_OQ));
        auto lanes = static_cast<unsigned>(_mm256_movemask_ps(white));
        const unsigned doubtful = ~static_cast<unsigned>(_mm256_movemask_ps(sure)) & 0xFFu;
        if (doubtful != 0) {
            lanes = DecideDoubtfulLanes(r, c, lanes, doubtful);
        }
        bits[c / 8] = kBitReversal.byte[lanes];
    }
    return c;
}
#endif

} // namespace

void DecideStretchBits(PixelPath path, const StretchRow& r, std::size_t count, std::uint8_t* bits) {
    [[maybe_unused]] const bool narrow = r.narrowSquares != nullptr;
    std::size_t done = 0;
    switch (path) {
    case PixelPath::kAVX2:
#if defined(BMPBINARY_HAVE_AVX2)
        done = narrow ? DecideQuickSauvolaBitsAVX2(r, count, bits)
                      : DecideSauvolaBitsAVX2(r, count, bits);
#endif
        break;
    case PixelPath::kSSE2:
#if defined(BMPBINARY_HAVE_SSE2)
        done = narrow ? DecideQuickSauvolaBitsSSE2(r, count, bits)
                      : DecideSauvolaBitsSSE2(r, count, bits);
#endif
        break;
    case PixelPath::kScalar:
        break;
    }
    // The columns short of a whole byte at the stretch's end go one at a time.
    DecideSauvolaBitsScalar(r, done, count, bits + done / 8);
}

namespace {

// Decides row y of the strip, whose window's rows are the ones in its
// column sums now, into the row's bits, a stretch at a time.
void DecideStripRow(const SauvolaRows& rows, SauvolaStrip* strip, std::uint32_t y,
                    std::uint8_t* bits) {
    const std::uint32_t top = y > rows.reach ? y - rows.reach : 0;
    const std::uint32_t bottom = std::min(y + rows.reach, rows.height - 1);
    const std::size_t span = std::size_t{2} * rows.reach + 1;
    const std::uint8_t* gray = RowAt(rows, y);
    const std::uint32_t columns = strip->last - strip->first;
    for (std::uint32_t from = 0; from < columns; from += kStretchColumns) {
        const std::uint32_t count = std::min(kStretchColumns, columns - from);
        SumAlongStretch(rows.path, strip, from, count + span - 1);
        const std::uint32_t x = strip->first + from;
        const StretchRow r{strip->runningSum.data(),
                           strip->runningSquares.empty() ? nullptr : strip->runningSquares.data(),
                           strip->narrowSquares.empty() ? nullptr : strip->narrowSquares.data(),
                           gray + x,
                           span,
                           static_cast<double>(x),
                           static_cast<double>(rows.reach),
                           static_cast<double>(rows.width - 1),
                           static_cast<double>(bottom - top + 1),
                           rows.k};
        DecideStretchBits(rows.path, r, count, bits + x / 8);
    }
}

// The band's rows from rows.pushed on: each enters the column sums; each
// that completes a window decides the row reach rows back, and the row that
// then leaves the window goes out with the next row's entry.
void WorkOnBand(const SauvolaRows& rows, SauvolaStrip* strip, std::uint32_t count,
                std::uint8_t* bits) {
    const std::uint8_t* leaving = nullptr;
    std::size_t given = 0;
    for (std::uint32_t y = rows.pushed; y < rows.pushed + count; ++y) {
        UpdateStripColumns(rows, strip, RowAt(rows, y), leaving);
        leaving = nullptr;
        if (y >= rows.reach) {
            const std::uint32_t decided = y - rows.reach;
            DecideStripRow(rows, strip, decided, bits + given++ * rows.bitRowBytes);
            if (decided >= rows.reach) {
                leaving = RowAt(rows, decided - rows.reach);
            }
        }
    }
    if (leaving != nullptr) {
        UpdateStripColumns(rows, strip, nullptr, leaving);
    }
}

// The last rows, once every row is in: each decided, then the row that
// leaves its window taken out.
void WorkOnDrain(const SauvolaRows& rows, SauvolaStrip* strip, std::uint32_t count,
                 std::uint8_t* bits) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t y = rows.decided + i;
        DecideStripRow(rows, strip, y, bits + i * rows.bitRowBytes);
        if (y >= rows.reach) {
            UpdateStripColumns(rows, strip, nullptr, RowAt(rows, y - rows.reach));
        }
    }
}

// The gray values of rows [first, first + kGrayChunkRows) of band `band`,
// whose first row is row `top` of the picture, at most count of them, from
// their pixels, read first where the source reads them. A row that cannot
// be read is taken as white, so that the strips never look at bytes that
// were not written: the call fails once the band is collected.
void GrayOfChunk(SauvolaRows* rows, std::uint32_t band, std::uint32_t top, std::uint32_t chunk,
                 std::uint32_t count) {
    const SauvolaGraySource& source = rows->source;
    const std::uint32_t first = chunk * kGrayChunkRows;
    for (std::uint32_t i = first; i < std::min(count, first + kGrayChunkRows); ++i) {
        const std::size_t row = std::size_t{band} * rows->bandRows + i;
        std::uint8_t* pixels = rows->pixelBands.data() + row * source.rowBytes;
        if (source.readRow != nullptr && !source.readRow(source.user, top + i, pixels)) {
            std::memset(pixels, 0xFF, source.rowBytes);
        }
        source.grayRow(source.user, pixels, rows->bands.data() + row * rows->width);
    }
}

// Each chunk writes only its own rows' gray values, the band's into the
// band being decided and the next band's into the other, which the strips
// do not read; and each strip only its own sums and its own bytes of the
// decisions, in the half the work writes.
void DoTask(SauvolaRows* rows, std::size_t task, SauvolaWork work) {
    if (task < work.grayChunks) {
        GrayOfChunk(rows, work.band, work.top, static_cast<std::uint32_t>(task), work.count);
        return;
    }
    if (task >= BandTaskCount(work)) {
        GrayOfChunk(rows, 1 - work.band, work.top + work.count,
                    static_cast<std::uint32_t>(task - BandTaskCount(work)), work.aheadCount);
        return;
    }
    SauvolaStrip* strip = &rows->strips[task - work.grayChunks];
    std::uint8_t* bits =
        rows->bits.data() + std::size_t{rows->workBits} * rows->bandRows * rows->bitRowBytes;
    if (work.task == SauvolaTask::kBand) {
        WorkOnBand(*rows, strip, work.count, bits);
    } else {
        WorkOnDrain(*rows, strip, work.count, bits);
    }
}

// Copies the band's rows that the next bands still need into their slots of
// the kept rows; the rows they overwrite have left every window.
void KeepBandRows(SauvolaRows* rows, std::uint32_t count) {
    if (rows->fetchesRows) {
        return;
    }
    const std::uint32_t slots = std::min(2 * rows->reach, rows->height);
    const std::uint32_t from = count > slots ? count - slots : 0;
    for (std::uint32_t i = from; i < count; ++i) {
        const std::uint32_t y = rows->pushed + i;
        std::memcpy(rows->kept.data() + std::size_t{y % (2 * rows->reach)} * rows->width,
                    RowAt(*rows, y), rows->width);
    }
}

} // namespace

std::uint8_t* SauvolaBandRow(SauvolaRows* rows, std::uint32_t i) {
    return rows->bands.data() + (std::size_t{rows->filling} * rows->bandRows + i) * rows->width;
}

bool PassSauvolaBand(SauvolaRows* rows, std::uint32_t count) {
    if (rows->fetchesRows) {
        // The set the band before did not read: fetched for this band while
        // that one was decided, or now.
        const std::uint32_t set = 1 - rows->fetchSet;
        if (rows->fetchFailed || (rows->fetchedSets[set].forBand != rows->pushed &&
                                  !FetchRowsOfBand(rows, set, rows->pushed))) {
            return false;
        }
        rows->fetchSet = set;
    }
    rows->filling = 1 - rows->filling;
    rows->inFlight = count;
    rows->workBits = 1 - rows->givenBits;
    // The band's gray values, unless taken ahead while the band before was
    // decided; and where the team reads the rows itself, the next band's.
    SauvolaWork work;
    work.count = count;
    work.top = rows->pushed;
    work.band = 1 - rows->filling;
    // A band is never longer than the rows taken ahead for it, bandRows or
    // all that were left; those past a shorter band are taken again.
    if (std::exchange(rows->aheadRows, 0u) == 0 && rows->source.grayRow != nullptr) {
        work.grayChunks = GrayChunksOf(count);
    }
    const std::uint32_t next = rows->pushed + count;
    if (rows->source.readRow != nullptr && next < rows->height) {
        work.aheadCount = std::min(rows->bandRows, rows->height - next);
        work.aheadChunks = GrayChunksOf(work.aheadCount);
        rows->aheadRows = work.aheadCount;
    }
    BeginWork(rows, work);
    // The team reads only the set of this band.
    if (rows->fetchesRows && next < rows->height &&
        !FetchRowsOfBand(rows, 1 - rows->fetchSet, next)) {
        rows->fetchFailed = true;
    }
    return true;
}

void FetchSauvolaRowsFrom(SauvolaRows* rows, const SauvolaRowFetch& fetch) {
    rows->fetch = fetch;
}

void TakeSauvolaPixels(SauvolaRows* rows, const SauvolaGraySource& source) {
    rows->source = source;
    rows->aheadRows = 0;
    rows->pixelBands.clear();
    rows->pixelBands.resize(2 * std::size_t{rows->bandRows} * source.rowBytes);
}

std::uint8_t* SauvolaPixelRow(SauvolaRows* rows, std::uint32_t i) {
    return rows->pixelBands.data() +
           (std::size_t{rows->filling} * rows->bandRows + i) * rows->source.rowBytes;
}

std::uint32_t CollectSauvolaBand(SauvolaRows* rows) {
    const std::uint32_t count = std::exchange(rows->inFlight, 0u);
    if (count == 0) {
        return 0;
    }
    EndWork(rows);
    rows->givenBits = rows->workBits;
    KeepBandRows(rows, count);
    // Rows below reach complete no window.
    const std::uint32_t end = rows->pushed + count;
    const std::uint32_t given = end > rows->reach ? end - std::max(rows->pushed, rows->reach) : 0;
    rows->pushed = end;
    rows->decided += given;
    return given;
}

std::uint32_t DecideSauvolaBand(SauvolaRows* rows, std::uint32_t count) {
    PassSauvolaBand(rows, count);
    return CollectSauvolaBand(rows);
}

std::uint32_t DrainSauvolaBand(SauvolaRows* rows) {
    if (rows->pushed < rows->height || rows->decided >= rows->height) {
        return 0;
    }
    const std::uint32_t count = std::min(rows->bandRows, rows->height - rows->decided);
    if (rows->fetchesRows) {
        if (rows->fetchFailed ||
            !FetchRowsOfWork(rows, 1 - rows->fetchSet, rows->decided, count, rows->pushed)) {
            return 0;
        }
        rows->fetchSet = 1 - rows->fetchSet;
    }
    rows->workBits = 1 - rows->givenBits;
    SauvolaWork work;
    work.task = SauvolaTask::kDrain;
    work.count = count;
    BeginWork(rows, work);
    EndWork(rows);
    rows->givenBits = rows->workBits;
    rows->decided += count;
    return count;
}

const std::uint8_t* SauvolaGivenBits(const SauvolaRows& rows, std::uint32_t i) {
    return rows.bits.data() + (std::size_t{rows.givenBits} * rows.bandRows + i) * rows.bitRowBytes;
}

void SauvolaWhites(const SauvolaRows& rows, std::uint32_t i, std::uint8_t* white) {
    const std::uint8_t* bits = SauvolaGivenBits(rows, i);
    for (std::uint32_t x = 0; x < rows.width; ++x) {
        white[x] = static_cast<std::uint8_t>(bits[x / 8] >> (7 - x % 8) & 1);
    }
}

bool PushSauvolaRow(SauvolaRows* rows, const std::uint8_t* gray, std::uint8_t* white) {
    std::memcpy(SauvolaBandRow(rows, 0), gray, rows->width);
    if (DecideSauvolaBand(rows, 1) == 0) {
        return false;
    }
    SauvolaWhites(*rows, 0, white);
    return true;
}

bool DrainSauvolaRow(SauvolaRows* rows, std::uint8_t* white) {
    if (DrainSauvolaBand(rows) == 0) {
        return false;
    }
    SauvolaWhites(*rows, 0, white);
    return true;
}

} // namespace bmpbinary
