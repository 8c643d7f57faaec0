// One pass over the block's bits. Every loop is bounded by the syntax (bands, windows, lines) or
// by the bits it consumes, so a block costs a small constant per bit whatever the bytes hold;
// reading past the end yields zero bits and is caught where a loop or an element ends.
#include "ave/engine/playback/aac_block_reader.h"

#include <cstring>
#include <vector>

#include "ave/engine/playback/aac_bands.h"
#include "ave/engine/playback/aac_codebooks.h"

namespace VAV {

namespace {

// Element ids.
constexpr uint32_t kSingle = 0;
constexpr uint32_t kPair = 1;
constexpr uint32_t kCoupling = 2;
constexpr uint32_t kLfe = 3;
constexpr uint32_t kDataStream = 4;
constexpr uint32_t kProgramConfig = 5;
constexpr uint32_t kFill = 6;
constexpr uint32_t kEnd = 7;

// Extension payloads of fill elements that hold no audio.
constexpr uint64_t kFillData = 1;
constexpr uint64_t kDataElement = 2;

// Section codebooks other than the spectral ones.
constexpr int kZeroBook = 0;
constexpr int kReservedBook = 12;
constexpr int kNoiseBook = 13;

constexpr uint32_t kEightShort = 2;
constexpr int kMaxWindowGroups = 8;
constexpr int kMaxBands = 64;
// The largest filter order TNS has in LC, long and short windows.
constexpr uint32_t kTnsMaxOrderLong = 12;
constexpr uint32_t kTnsMaxOrderShort = 7;
// The most one bits an escape's prefix has (its word then holds 13 bits).
constexpr int kEscapeMostOnes = 8;
// The most bits a spectral codeword and its sign bits take (16 and 4), and an escape (with one
// bit more, to see that its prefix runs too long).
constexpr int kLongestSpectralSkip = 20;
constexpr int kLongestEscape = 2 * kEscapeMostOnes + 5 + 1;

// A bit reader over the block; bits past its end read as zero.
class Bits {
public:
    Bits(const uint8_t* data, int32_t length) : data_(data), bytes_(static_cast<size_t>(length)) {}

    // The next 64 bits (at least 57 of them the stream's), first bit highest.
    uint64_t Window() const { return WindowAt(pos_); }
    // The same at `pos`.
    uint64_t WindowAt(int64_t pos) const
    {
        const size_t byte = static_cast<size_t>(pos >> 3);
        uint64_t w = 0;
        if (byte + 8 <= bytes_) {
            std::memcpy(&w, data_ + byte, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            w = __builtin_bswap64(w);
#endif
        } else {
            for (size_t i = 0; i < 8; ++i) w = w << 8 | (byte + i < bytes_ ? data_[byte + i] : 0u);
        }
        return w << (pos & 7);
    }
    // 1 to 32 bits.
    uint32_t Read(int n)
    {
        const uint32_t v = static_cast<uint32_t>(Window() >> (64 - n));
        pos_ += n;
        return v;
    }
    void Skip(int64_t n)
    {
        pos_ += n;
    }
    void MoveTo(int64_t pos)
    {
        pos_ = pos;
    }
    void Align()
    {
        pos_ = (pos_ + 7) & ~int64_t{7};
    }
    int64_t Position() const
    {
        return pos_;
    }
    // Whether the reads so far stayed inside the block's bytes.
    bool Inside() const
    {
        return pos_ <= static_cast<int64_t>(bytes_) * 8;
    }

private:
    const uint8_t* data_;
    size_t bytes_;
    int64_t pos_ = 0;
};

// A codebook as a lookup: the first `kRootBits` bits of a codeword index the root; a longer
// codeword's root entry points to a second table indexed by its further bits. Each leaf holds
// the bits to pass (the codeword and, in a spectral book, its sign bits) and the escapes that
// follow them.
struct Entry {
    uint8_t skip = 0;     // leaf: bits to pass
    uint8_t subBits = 0;  // pointer: bits indexing the second table
    uint16_t value = 0;   // leaf: escapes behind; pointer: where the second table starts
};
constexpr int kRootBits = 9;

class Lookup {
public:
    // `extra[i]` and `escapes[i]` for value index i.
    Lookup(const AacCodeword* words, int count, const std::vector<uint8_t>& extra,
           const std::vector<uint8_t>& escapes)
        : table_(size_t{1} << kRootBits)
    {
        // Second tables sized by the longest codeword under each root prefix.
        std::vector<int> longest(size_t{1} << kRootBits, 0);
        for (int i = 0; i < count; ++i) {
            const int bits = words[i].bits;
            if (bits <= kRootBits) continue;
            const uint32_t prefix = words[i].code >> (bits - kRootBits);
            if (bits - kRootBits > longest[prefix]) longest[prefix] = bits - kRootBits;
        }
        for (size_t prefix = 0; prefix < longest.size(); ++prefix) {
            if (longest[prefix] == 0) continue;
            table_[prefix].subBits = static_cast<uint8_t>(longest[prefix]);
            table_[prefix].value = static_cast<uint16_t>(table_.size());
            table_.resize(table_.size() + (size_t{1} << longest[prefix]));
        }
        for (int i = 0; i < count; ++i) {
            const int bits = words[i].bits;
            Entry leaf;
            leaf.skip = static_cast<uint8_t>(bits + extra[static_cast<size_t>(i)]);
            leaf.value = escapes[static_cast<size_t>(i)];
            size_t first = 0;
            int free = 0;  // index bits the codeword leaves open
            if (bits <= kRootBits) {
                free = kRootBits - bits;
                first = static_cast<size_t>(words[i].code) << free;
            } else {
                const Entry& root = table_[words[i].code >> (bits - kRootBits)];
                const uint32_t rest = words[i].code & ((1u << (bits - kRootBits)) - 1);
                free = root.subBits - (bits - kRootBits);
                first = root.value + (static_cast<size_t>(rest) << free);
            }
            for (size_t k = 0; k < (size_t{1} << free); ++k) table_[first + k] = leaf;
        }
    }

    const Entry& Find(uint64_t window) const { return Find(table_.data(), window); }
    static const Entry& Find(const Entry* table, uint64_t window)
    {
        const Entry& root = table[window >> (64 - kRootBits)];
        if (root.subBits == 0) return root;
        return table[root.value + ((window << kRootBits) >> (64 - root.subBits))];
    }
    const Entry* Table() const { return table_.data(); }

private:
    std::vector<Entry> table_;
};

// The scalefactor book at 0, spectral books 1 to 11 at their numbers. Never destroyed: a decode
// thread may still read a block while the process exits.
const std::vector<Lookup>& TheBooks()
{
    static const std::vector<Lookup>& books = *[] {
        auto* b = new std::vector<Lookup>();
        const std::vector<uint8_t> none(kAacScalefactorWords, 0);
        b->emplace_back(kAacScalefactorBook, kAacScalefactorWords, none, none);
        for (int n = 1; n <= kAacSpectralBookCount; ++n) {
            const AacSpectralBook& book = kAacSpectralBooks[n];
            std::vector<uint8_t> signs(static_cast<size_t>(book.count), 0);
            std::vector<uint8_t> escapes(static_cast<size_t>(book.count), 0);
            // Values run over -largest..largest in a signed book, 0..largest in another, the
            // first of the codeword's values most significant in its index.
            const int base = book.isSigned ? 2 * book.largest + 1 : book.largest + 1;
            for (int index = 0; index < book.count; ++index) {
                int rest = index;
                for (int d = 0; d < book.dimension; ++d) {
                    const int value = rest % base - (book.isSigned ? book.largest : 0);
                    rest /= base;
                    if (!book.isSigned && value != 0) ++signs[static_cast<size_t>(index)];
                    if (n == kAacEscapeBook && value == kAacEscapeValue)
                        ++escapes[static_cast<size_t>(index)];
                }
            }
            b->emplace_back(book.words, book.count, signs, escapes);
        }
        return b;
    }();
    return books;
}

// Passes `words` codewords of one spectral book from `*pos`, through a 64-bit cache of the next
// bits refilled when fewer are left than a codeword with its signs takes, so that the lookups do
// not each wait on a load. False on an escape whose prefix runs too long.
bool PassCodewords(const Bits& bits, const Entry* table, int words, int64_t* at)
{
    int64_t pos = *at;
    uint64_t cache = bits.WindowAt(pos);
    int left = 64 - static_cast<int>(pos & 7);
    for (int i = 0; i < words; ++i) {
        if (left < kLongestSpectralSkip) {
            cache = bits.WindowAt(pos);
            left = 64 - static_cast<int>(pos & 7);
        }
        const Entry& e = Lookup::Find(table, cache);
        cache <<= e.skip;
        left -= e.skip;
        pos += e.skip;
        for (int k = 0; k < e.value; ++k) {
            // An escape: N one bits, a zero, then N + 4 bits.
            if (left < kLongestEscape) {
                cache = bits.WindowAt(pos);
                left = 64 - static_cast<int>(pos & 7);
            }
            const int ones = ~cache == 0 ? 64 : __builtin_clzll(~cache);
            if (ones > kEscapeMostOnes) return false;
            cache <<= 2 * ones + 5;
            left -= 2 * ones + 5;
            pos += 2 * ones + 5;
        }
    }
    *at = pos;
    return true;
}

// What a channel stream's side information says of its frame.
struct StreamInfo {
    bool eightShort = false;
    int maxBands = 0;
    int groups = 0;
    int groupLength[kMaxWindowGroups] = {};
    const uint16_t* offsets = nullptr;  // of the bands of one window
    // Codebook of each band, by window group.
    uint8_t books[kMaxWindowGroups][kMaxBands] = {};
};

class BlockReader {
public:
    // Fill data and data elements are marked into `marks` (may be null when none are wanted).
    BlockReader(const uint8_t* data, int32_t length, int rateIndex, std::vector<int32_t>* marks)
        : bits_(data, length), rateIndex_(rateIndex), books_(TheBooks()), marks_(marks)
    {}

    // Reads to the terminator and the byte behind it. With `extent` null, stops at the first
    // channel element: 1 there, 0 at a terminator before any, -1 when the block cannot be read.
    int Read(AacBlockExtent* extent)
    {
        bool audio = false;
        for (;;) {
            const uint32_t id = bits_.Read(3);
            const bool channels = id == kSingle || id == kLfe || id == kPair || id == kCoupling;
            if (channels && extent == nullptr) return bits_.Inside() ? 1 : -1;
            bool ok = true;
            switch (id) {
                case kSingle:
                case kLfe:
                    bits_.Skip(4);
                    ok = ChannelStream(false, &first_);
                    break;
                case kPair: ok = PairElement(); break;
                case kCoupling: ok = CouplingElement(); break;
                case kDataStream: ok = DataStreamElement(); break;
                case kProgramConfig: ok = ProgramConfigElement(); break;
                case kFill: ok = FillElement(); break;
                case kEnd: break;
                default: break;
            }
            if (!ok || !bits_.Inside()) return -1;
            audio = audio || channels;
            if (id == kEnd) break;
        }
        bits_.Align();
        if (!bits_.Inside()) return -1;
        if (extent == nullptr) return 0;
        extent->bytes = static_cast<int32_t>(bits_.Position() / 8);
        extent->audio = audio;
        return 1;
    }

private:
    bool IcsInfo(StreamInfo* info)
    {
        // The reserved bit: FFmpeg's and fdk-aac's decoders read on whatever it holds.
        bits_.Skip(1);
        const uint32_t sequence = bits_.Read(2);
        bits_.Skip(1);  // window shape
        info->eightShort = sequence == kEightShort;
        int bands = 0;
        info->offsets = AacBandOffsets(rateIndex_, info->eightShort, &bands);
        if (info->offsets == nullptr) return false;
        if (info->eightShort) {
            info->maxBands = static_cast<int>(bits_.Read(4));
            const uint32_t grouping = bits_.Read(7);
            info->groups = 1;
            info->groupLength[0] = 1;
            for (int w = 1; w < 8; ++w) {
                if ((grouping >> (7 - w)) & 1u) {
                    ++info->groupLength[info->groups - 1];
                } else {
                    info->groupLength[info->groups++] = 1;
                }
            }
        } else {
            info->maxBands = static_cast<int>(bits_.Read(6));
            info->groups = 1;
            info->groupLength[0] = 1;
            // Prediction belongs to the Main and LTP profiles, not to LC.
            if (bits_.Read(1) != 0) return false;
        }
        return info->maxBands <= bands;
    }

    bool SectionData(StreamInfo* info)
    {
        const int lengthBits = info->eightShort ? 3 : 5;
        const uint32_t escape = (1u << lengthBits) - 1;
        for (int g = 0; g < info->groups; ++g) {
            int band = 0;
            while (band < info->maxBands) {
                const int book = static_cast<int>(bits_.Read(4));
                if (book == kReservedBook) return false;
                int length = 0;
                uint32_t increment = 0;
                do {
                    increment = bits_.Read(lengthBits);
                    length += static_cast<int>(increment);
                    if (band + length > info->maxBands || !bits_.Inside()) return false;
                } while (increment == escape);
                for (int b = band; b < band + length; ++b) info->books[g][b] = static_cast<uint8_t>(book);
                band += length;
                // A section of no bands still costs its bits: the end is reached either way.
                if (!bits_.Inside()) return false;
            }
        }
        return true;
    }

    void Scalefactor() { bits_.Skip(books_[0].Find(bits_.Window()).skip); }

    void ScalefactorData(const StreamInfo& info)
    {
        bool firstNoise = true;
        for (int g = 0; g < info.groups; ++g) {
            for (int b = 0; b < info.maxBands; ++b) {
                const int book = info.books[g][b];
                if (book == kZeroBook) continue;
                if (book == kNoiseBook && firstNoise) {
                    firstNoise = false;
                    bits_.Skip(9);  // the first noise energy, as it stands
                } else {
                    Scalefactor();
                }
            }
        }
    }

    bool PulseData(const StreamInfo& info)
    {
        if (info.eightShort) return false;
        const uint32_t pulses = bits_.Read(2) + 1;
        bits_.Skip(6 + 9 * static_cast<int64_t>(pulses));
        return true;
    }

    bool TnsData(const StreamInfo& info)
    {
        const int windows = info.eightShort ? 8 : 1;
        const int filterBits = info.eightShort ? 1 : 2;
        const int lengthBits = info.eightShort ? 4 : 6;
        const int orderBits = info.eightShort ? 3 : 5;
        const uint32_t maxOrder = info.eightShort ? kTnsMaxOrderShort : kTnsMaxOrderLong;
        for (int w = 0; w < windows; ++w) {
            const uint32_t filters = bits_.Read(filterBits);
            if (filters == 0) continue;
            const int resolution = static_cast<int>(bits_.Read(1)) + 3;
            for (uint32_t f = 0; f < filters; ++f) {
                bits_.Skip(lengthBits);
                const uint32_t order = bits_.Read(orderBits);
                if (order > maxOrder) return false;
                if (order == 0) continue;
                bits_.Skip(1);  // direction
                const int compress = static_cast<int>(bits_.Read(1));
                bits_.Skip(static_cast<int64_t>(order) * (resolution - compress));
            }
        }
        return true;
    }

    bool SpectralData(const StreamInfo& info)
    {
        for (int g = 0; g < info.groups; ++g) {
            int band = 0;
            while (band < info.maxBands) {
                const int book = info.books[g][band];
                int end = band + 1;
                while (end < info.maxBands && info.books[g][end] == book) ++end;
                if (book >= 1 && book <= kAacSpectralBookCount) {
                    const int lines = (info.offsets[end] - info.offsets[band]) * info.groupLength[g];
                    const int words = lines / kAacSpectralBooks[book].dimension;
                    int64_t pos = bits_.Position();
                    if (!PassCodewords(bits_, books_[static_cast<size_t>(book)].Table(), words, &pos))
                        return false;
                    bits_.MoveTo(pos);
                    if (!bits_.Inside()) return false;
                }
                band = end;
            }
        }
        return true;
    }

    // individual_channel_stream: `info` already read when the pair shares it.
    bool ChannelStream(bool commonWindow, StreamInfo* info)
    {
        bits_.Skip(8);  // global gain
        if (!commonWindow && !IcsInfo(info)) return false;
        if (!SectionData(info)) return false;
        ScalefactorData(*info);
        if (bits_.Read(1) != 0 && !PulseData(*info)) return false;
        if (bits_.Read(1) != 0 && !TnsData(*info)) return false;
        // Gain control belongs to the SSR profile.
        if (bits_.Read(1) != 0) return false;
        if (!bits_.Inside()) return false;
        return SpectralData(*info);
    }

    bool PairElement()
    {
        bits_.Skip(4);
        const bool common = bits_.Read(1) != 0;
        if (common) {
            if (!IcsInfo(&first_)) return false;
            const uint32_t mask = bits_.Read(2);
            if (mask == 3) return false;
            if (mask == 1) bits_.Skip(static_cast<int64_t>(first_.groups) * first_.maxBands);
            second_ = first_;
        }
        return ChannelStream(common, &first_) && ChannelStream(common, &second_);
    }

    bool CouplingElement()
    {
        bits_.Skip(4);
        const bool independent = bits_.Read(1) != 0;
        const uint32_t coupled = bits_.Read(3) + 1;
        int gainLists = 0;
        for (uint32_t c = 0; c < coupled; ++c) {
            ++gainLists;
            const bool pair = bits_.Read(1) != 0;
            bits_.Skip(4);
            if (pair && bits_.Read(2) == 3) ++gainLists;  // both channels of the pair
        }
        bits_.Skip(4);  // domain, sign, scale
        if (!ChannelStream(false, &first_)) return false;
        for (int c = 1; c < gainLists; ++c) {
            const bool common = independent || bits_.Read(1) != 0;
            if (common) {
                Scalefactor();
                continue;
            }
            for (int g = 0; g < first_.groups; ++g)
                for (int b = 0; b < first_.maxBands; ++b)
                    if (first_.books[g][b] != kZeroBook) Scalefactor();
        }
        return true;
    }

    bool DataStreamElement()
    {
        bits_.Skip(4);
        const bool align = bits_.Read(1) != 0;
        int64_t count = bits_.Read(8);
        if (count == 255) count += bits_.Read(8);
        if (align) bits_.Align();
        bits_.Skip(count * 8);
        return true;
    }

    bool FillElement()
    {
        int64_t count = bits_.Read(4);
        if (count == 15) count += static_cast<int64_t>(bits_.Read(8)) - 1;
        if (count > 0 && marks_ != nullptr) {
            const uint64_t type = bits_.Window() >> 60;
            if (type == kFillData || type == kDataElement)
                marks_->push_back(static_cast<int32_t>(bits_.Position()));
        }
        bits_.Skip(count * 8);
        return true;
    }

    bool ProgramConfigElement()
    {
        bits_.Skip(4 + 2 + 4);  // tag, object type, rate index
        const uint32_t front = bits_.Read(4);
        const uint32_t side = bits_.Read(4);
        const uint32_t back = bits_.Read(4);
        const uint32_t lfe = bits_.Read(2);
        const uint32_t data = bits_.Read(3);
        const uint32_t coupling = bits_.Read(4);
        if (bits_.Read(1) != 0) bits_.Skip(4);  // mono mixdown
        if (bits_.Read(1) != 0) bits_.Skip(4);  // stereo mixdown
        if (bits_.Read(1) != 0) bits_.Skip(3);  // matrix mixdown
        bits_.Skip(5 * static_cast<int64_t>(front + side + back) + 4 * static_cast<int64_t>(lfe + data) +
                   5 * static_cast<int64_t>(coupling));
        bits_.Align();
        bits_.Skip(8 * static_cast<int64_t>(bits_.Read(8)));  // comment
        return true;
    }

    Bits bits_;
    int rateIndex_;
    const std::vector<Lookup>& books_;
    StreamInfo first_;
    StreamInfo second_;
    std::vector<int32_t>* marks_;
};

}  // namespace

bool ReadAacBlock(const uint8_t* data, int32_t length, int rateIndex, AacBlockExtent* extent)
{
    if (data == nullptr || length <= 0 || extent == nullptr || rateIndex < 0 || rateIndex >= kAacRateIndexes)
        return false;
    extent->markedAt.clear();
    BlockReader reader(data, length, rateIndex, &extent->markedAt);
    return reader.Read(extent) == 1;
}

int AacBlockHoldsAudio(const uint8_t* data, int32_t length, int rateIndex)
{
    if (data == nullptr || length <= 0 || rateIndex < 0 || rateIndex >= kAacRateIndexes) return -1;
    BlockReader reader(data, length, rateIndex, nullptr);
    return reader.Read(nullptr);
}

int AacRateIndex(int32_t rate)
{
    // The lower edge of each index's range (the geometric middle between it and the rate below),
    // 96 kHz down to 11.025 kHz; below, 8 kHz.
    static constexpr int32_t kFrom[] = {92017, 75132, 55426, 46009, 37566, 27713,
                                        23004, 18783, 13856, 11502, 9391};
    for (int i = 0; i < static_cast<int>(sizeof(kFrom) / sizeof(kFrom[0])); ++i)
        if (rate >= kFrom[i]) return i;
    return 11;
}

}  // namespace VAV
