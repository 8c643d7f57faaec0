/*
 * Turns the QEPSIM_* environment variables into settings and keeps the simulator's registries,
 * injected faults, call log and render file behind a single object. The first Sim::Get()
 * constructs it, which fills the routing lists and then applies the environment; Reset() repeats
 * those steps over fresh settings. A change of settings installs a new Config under mutex_, so a
 * stream thread goes on undisturbed with the snapshot it took. The render file has a mutex of its
 * own, which keeps file writes from holding up readers of the settings. A value refused for a
 * stream's setup is named on stderr and put in Config::unusable, which UnusableFor reads when a
 * stream starts.
 */
#include "platform/ohaudio/sim_state.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "platform/ohaudio/sim_stream.h"

namespace ohsim {

namespace {

// Whatever links the simulator also gets its control API, so that a program using the shared
// library can steer the simulator inside it.
__attribute__((used)) void (*const kControlApi[])(void) = {&qepsim_reset};

// Decimal only, and the whole text must be used up. A number too large for long comes back clamped
// to its limit, since errno is not looked at, so the range checks in the callers are what turn it
// down. On failure *out keeps its old value, which callers rely on for their defaults.
bool ParseInt(const std::string& text, long* out)
{
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // Without any digits strtol leaves end at the start of the text, so "abc" and a lone "-" fail
    // here too.
    if (*end != '\0') return false;
    *out = v;
    return true;
}

// A finite number and nothing else.
bool ParseDouble(const std::string& text, double* out)
{
    if (text.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan" and turns an overflow such as 1e999 into infinity; the
    // isfinite test drops all of them.
    if (*end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Keeps empty fields: "a::b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has at least one element, and callers read element 0 without checking the size.
std::vector<std::string> Split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// "RATE", "RATE:CH" or "RATExCH", within what a device grants: a stream given a rate outside
// it could only fail, so the value is refused where it is read, with its reason.
// qepsim_set_granted_format takes any rate, to try what a client does with such a stream.
bool ParseFormat(std::string text, int* rate, int* channels, std::string* why)
{
    // Brings both spellings to one form, so 48000x2 is read as 48000:2. The text is taken by value
    // because it is edited here.
    std::replace(text.begin(), text.end(), 'x', ':');
    auto parts = Split(text, ':');
    long r = 0, c = 0;
    // The size tests come before the parts they guard. A lone rate leaves c at 0, so "48000" fixes
    // the rate and grants the channels as asked, while "0:2" does the reverse.
    if (parts.size() > 2 || !ParseInt(parts[0], &r) || (r != 0 && (r < 2000 || r > 192000)) ||
        (parts.size() == 2 && (!ParseInt(parts[1], &c) || c < 0 || c > 16))) {
        *why =
            "must be RATE or RATE:CHANNELS, a rate from 2000 to 192000 Hz and 1 to 16 channels (0: as asked)";
        return false;
    }
    *rate = static_cast<int>(r);
    *channels = static_cast<int>(c);
    return true;
}

// "10ms", "960" (bytes) or "random:MIN-MAX[:SEED]".
bool ParseChunk(const std::string& text, ChunkConfig* out, std::string* why)
{
    // Filled on the side and copied out at the end, so a refused text leaves *out as it was.
    ChunkConfig c;
    long v = 0;
    // The size test sends a bare "ms" on to the byte count branch, which refuses it as no number.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
        if (!ParseInt(text.substr(0, text.size() - 2), &v) || v < 1 || v > 10000) {
            *why = "a duration must be a whole number from 1 to 10000 ms";
            return false;
        }
        c.mode = ChunkConfig::Ms;
        c.ms = static_cast<int>(v);
    } else if (text.rfind("random:", 0) == 0) {
        // For "random:100-200:7" the parts are "100-200" and "7", and the range is 100 and 200. A
        // negative minimum such as "-5-10" splits into three pieces and is refused by the size
        // test.
        auto parts = Split(text.substr(7), ':');
        auto range = Split(parts[0], '-');
        long lo = 0, hi = 0, seed = 1;
        if (range.size() != 2 || !ParseInt(range[0], &lo) || !ParseInt(range[1], &hi) || lo < 1 || hi < lo ||
            hi > (1 << 24) || parts.size() > 2 || (parts.size() == 2 && !ParseInt(parts[1], &seed))) {
            *why = "must be random:MIN-MAX, byte counts with 1 <= MIN <= MAX <= 16777216";
            return false;
        }
        c.mode = ChunkConfig::Random;
        c.minBytes = static_cast<int>(lo);
        c.maxBytes = static_cast<int>(hi);
        // The seed has no range check and is taken modulo 2^32, so -1 becomes 4294967295.
        c.seed = static_cast<uint32_t>(seed);
    } else {
        // The channel count is not known yet, so a count smaller than one frame passes here;
        // Stream::ChunkFrames raises it to a single frame.
        if (!ParseInt(text, &v) || v < 1 || v > (1 << 24)) {
            *why = "must be a duration such as 10ms, a byte count from 1 to 16777216, or random:MIN-MAX";
            return false;
        }
        c.mode = ChunkConfig::Bytes;
        c.bytes = static_cast<int>(v);
    }
    *out = c;
    return true;
}

// Parts joined by '+': "sine:HZ:DBFS", "noise:DBFS", "pink:DBFS", "silence". Frequencies from
// 0 to 384000 Hz, levels from -200 to +20 dBFS; `why` says what is wrong otherwise.
bool ParseSignal(const std::string& text, std::vector<SignalPart>* out, std::string* why)
{
    std::vector<SignalPart> parts;
    if (text.empty()) {
        *why = "empty: give sine:HZ:DBFS, noise:DBFS, pink:DBFS or silence, mixed with '+'";
        return false;
    }
    // "sine:1000:+10" would split into "sine:1000:" and "10".
    const size_t signedAt = text.find(":+");
    if (signedAt != std::string::npos) {
        std::string plain = text;
        // Takes out just the sign, so the message for "sine:1000:+10" suggests "sine:1000:10".
        plain.erase(signedAt + 1, 1);
        *why = "'+' mixes parts, so a level carries no '+' sign: write " + plain;
        return false;
    }
    // Numbers the noise parts 1, 2 and so on in the order they are written, white and pink
    // together, so that "noise:-20+noise:-20" gives its two parts different seeds.
    uint32_t seed = 1;
    auto levelOk = [](double dbfs) { return dbfs >= -200.0 && dbfs <= 20.0; };
    for (const std::string& item : Split(text, '+')) {
        auto f = Split(item, ':');
        SignalPart p;
        // Adds no part, so "silence" alone succeeds with an empty list. With a level after it, as
        // in "silence:-20", it matches no branch and is refused below.
        if (f[0] == "silence" && f.size() == 1) continue;
        if (f[0] == "sine" && f.size() == 3) {
            if (!ParseDouble(f[1], &p.hz) || p.hz < 0.0 || p.hz >= 384000.0) {
                *why = "\"" + item + "\": the frequency must be a number from 0 to 384000 Hz";
                return false;
            }
            if (!ParseDouble(f[2], &p.dbfs) || !levelOk(p.dbfs)) {
                *why = "\"" + item + "\": the level must be a number from -200 to 20 dBFS";
                return false;
            }
            p.kind = SignalPart::Sine;
        } else if ((f[0] == "noise" || f[0] == "pink") && f.size() == 2) {
            if (!ParseDouble(f[1], &p.dbfs) || !levelOk(p.dbfs)) {
                *why = "\"" + item + "\": the level must be a number from -200 to 20 dBFS";
                return false;
            }
            // Both kinds share the level check above; only the generator kind differs.
            p.kind = f[0] == "noise" ? SignalPart::WhiteNoise : SignalPart::PinkNoise;
            p.seed = seed++;
        } else {
            *why = "\"" + item + "\" is none of sine:HZ:DBFS, noise:DBFS, pink:DBFS, silence";
            return false;
        }
        parts.push_back(p);
    }
    *out = parts;
    return true;
}

// Only prints. Marking the variable as unusable is up to the caller, because some variables set up
// no stream.
void Refuse(const char* variable, const std::string& value, const std::string& why)
{
    std::fprintf(stderr, "qepsim: %s=%s cannot be used: %s\n", variable, value.c_str(), why.c_str());
}

// Unset and empty look the same here. Where the difference matters, as for QEPSIM_CAPTURE_SIGNAL,
// ApplyEnv asks getenv itself.
std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The names that count as known, and the pool for suggestions. A variable that ApplyEnv learns to
// read must be added here as well, or setting it would be reported as unknown and make ApplyEnv
// return -1.
const char* const kVariables[] = {
    "QEPSIM_CAPTURE_FILE",   "QEPSIM_CAPTURE_SIGNAL", "QEPSIM_CAPTURE_SECONDS",   "QEPSIM_CAPTURE_END",
    "QEPSIM_CAPTURE_FORMAT", "QEPSIM_CAPTURE_CHUNK",  "QEPSIM_RENDER_FILE",       "QEPSIM_RENDER_FORMAT",
    "QEPSIM_RENDER_CHUNK",   "QEPSIM_PACING",         "QEPSIM_RENDER_NEVER_PULL", "QEPSIM_TRACE",
};

// Levenshtein distance with a single row of the table: before pass i, row[j] is the distance from
// the first i - 1 letters of `a` to the first j of `b`. For "ab" and "b" the row goes from 0 1 to
// 1 1 to 2 1, and the answer is the last cell, 1.
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten: the next column needs this old value as its
            // diagonal.
            const size_t above = row[j];
            // The three candidates drop a letter of `a`, insert a letter of `b`, or pair the two
            // letters, which is free when they are equal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The QEPSIM_* names in the environment that are none of the simulator's, by name: a
// misspelt one would otherwise leave its knob as it was without a word.
std::vector<std::pair<std::string, std::string>> UnknownVariables()
{
    std::vector<std::pair<std::string, std::string>> unknown;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QEPSIM_", 0) != 0) continue;
        const size_t eq = entry.find('=');
        // An entry without '=' has eq at npos, so the whole entry becomes the name and the value
        // is reported as empty.
        const std::string name = entry.substr(0, eq);
        bool known = false;
        for (const char* v : kVariables) known = known || name == v;
        if (!known) unknown.emplace_back(name, eq == std::string::npos ? "" : entry.substr(eq + 1));
    }
    // The order of the environment is arbitrary; sorting gives the reports a stable one.
    std::sort(unknown.begin(), unknown.end());
    return unknown;
}

// How far `name` is from `known`: the edit distance to the whole name or, once the name gives
// three letters of its own, to as much of `known` as it is long, so that the start of a name
// (QEPSIM_PACE for QEPSIM_PACING) is as near as a typing slip.
size_t NameDistance(const std::string& name, const std::string& known)
{
    // QEPSIM_PACE is 3 away from QEPSIM_PACING as a whole, but only 1 away from its first eleven
    // letters, QEPSIM_PACI, so the result is 1.
    size_t d = EditDistance(name, known);
    // Without this minimum a bare "QEPSIM_" would be at distance 0 from every known name.
    if (name.size() >= std::strlen("QEPSIM_") + 3)
        d = std::min(d, EditDistance(name, known.substr(0, name.size())));
    return d;
}

// Two passes over the names: the first finds the smallest distance, the second collects each name
// at that distance. QEPSIM_RENDER is at distance 0 from all the QEPSIM_RENDER_* names, so they are
// all suggested.
std::string UnknownReason(const std::string& name)
{
    size_t best = 4;  // a few letters wrong, missing or extra
    for (const char* v : kVariables) best = std::min(best, NameDistance(name, v));
    std::vector<std::string> nearest;
    for (const char* v : kVariables)
        if (NameDistance(name, v) == best) nearest.push_back(v);
    // A best below 4 came from one of the names, so `nearest` has an element 0. At 4 the list may
    // hold names too, but they are too far off to suggest and the full list is given instead.
    if (best < 4) {
        // All the names it is as near to: the start of several names is the start of each.
        std::string names = nearest[0];
        for (size_t i = 1; i < nearest.size(); ++i)
            names += (i + 1 == nearest.size() ? " or " : ", ") + nearest[i];
        return "no such variable; did you mean " + names + "?";
    }
    std::string all;
    for (const char* v : kVariables) all += (all.empty() ? "" : ", ") + std::string(v);
    return "no such variable; the simulator reads " + all;
}

}  // namespace

// Anything that is not the renderer type is called a capturer.
const char* TypeName(int type)
{
    return type == AUDIOSTREAM_TYPE_RENDERER ? "renderer" : "capturer";
}

// The direction is told from the name's prefix, so a new variable that sets up streams of one type
// needs the matching prefix to block them. The set is ordered, which makes the joined text the
// same from call to call.
std::string UnusableFor(const Config& config, int type)
{
    const char* own = type == AUDIOSTREAM_TYPE_RENDERER ? "QEPSIM_RENDER_" : "QEPSIM_CAPTURE_";
    std::string names;
    for (const std::string& variable : config.unusable) {
        // The pacing sets up every stream.
        if (variable.rfind(own, 0) != 0 && variable != "QEPSIM_PACING") continue;
        names += (names.empty() ? "" : ", ") + variable;
    }
    return names;
}

// The granted format starts out equal to the requested one and stands until the record is updated.
// Fields not assigned here, such as the counters, begin at zero.
qepsim_stream_info InfoFrom(int id, const StreamSettings& s)
{
    qepsim_stream_info info = {};
    info.id = id;
    info.type = s.type;
    info.requested_rate = s.rate;
    info.requested_channels = s.channels;
    info.granted_rate = s.rate;
    info.granted_channels = s.channels;
    info.sample_format = s.sampleFormat;
    info.encoding_type = s.encodingType;
    info.usage = s.usage;
    info.latency_mode = s.latencyMode;
    info.interrupt_mode = s.interruptMode;
    info.source_type = s.sourceType;
    info.output_device = -1;
    info.volume = 1.0f;
    info.has_callbacks = s.hasCallbacks ? 1 : 0;
    return info;
}

// The initialisers of function statics run once even when several threads arrive together, so the
// exit handler is registered once, after construction. The constructor and what it calls must work
// through `this`: calling Get() from there would re-enter an initialisation still in progress.
Sim& Sim::Get()
{
    static Sim* sim = [] {
        static NoDestructor<Sim> s;  // never destroyed: stream threads may outlive static destructors
        std::atexit([] { Sim::Get().StopAll(); });
        return s.get();
    }();
    return *sim;
}

// config_ must hold an object before ApplyEnv runs, because Update copies *config_.
Sim::Sim() : owner_(getpid()), config_(std::make_shared<Config>())
{
    RoutingReset(false);
    ApplyEnv();
}

// The lock covers just the copy of the pointer. An installed Config is not changed any more, so
// the caller reads it without a lock for as long as it holds the pointer.
std::shared_ptr<const Config> Sim::config() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

// Live streams carry on and pick up the fresh settings at their next look at config(). Everything
// set through the API is lost, while the environment is read anew.
void Sim::Reset()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto fresh = std::make_shared<Config>();
        // The counters go on instead of returning to 0. Streams compare them for inequality, so a
        // reset from 3 gives 4 and is noticed, whereas a repeated number would leave a stream on
        // its old source or time base.
        fresh->sourceGeneration = config_->sourceGeneration + 1;
        fresh->pacingGeneration = config_->pacingGeneration + 1;
        config_ = fresh;
        faults_.clear();
        calls_.clear();
        // Ids start over only when no builder or stream is left that could share a number with a
        // new one.
        if (live_.empty() && liveBuilders_.load() == 0) nextId_ = 0;
        builders_.erase(std::remove_if(builders_.begin(), builders_.end(),
                                       [](const std::shared_ptr<Record>& r) { return r->Get().state == 4; }),
                        builders_.end());
        // A stream not yet released keeps its record. Get() takes the record's mutex inside
        // mutex_, so code running in Record::Update must not call into Sim.
        streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                      [](const std::shared_ptr<Record>& r) {
                                          return r->Get().state == AUDIOSTREAM_STATE_RELEASED;
                                      }),
                       streams_.end());
    }
    // These calls lock for themselves, and std::mutex is not recursive, so the block above has to
    // end first. The environment comes last, to land on top of the defaults.
    RoutingReset(false);
    CloseSink();
    ApplyEnv();
}

// Returns 0, or -1 when at least one variable was refused; the others are still applied. Each knob
// gets its own Update, and a refused value leaves its knob as it was.
int Sim::ApplyEnv()
{
    int status = 0;
    std::string v;
    // A variable is either used, or reported once (with why) and its streams fail to start.
    auto used = [&](const char* variable) { Update([&](Config& c) { c.unusable.erase(variable); }); };
    // Reads the text to report from `v`, so `v` must still hold this variable's value when it is
    // called.
    auto refuse = [&](const char* variable, const std::string& why) {
        Refuse(variable, v, why);
        Update([&](Config& c) { c.unusable.insert(variable); });
        status = -1;
    };
    if (!(v = Env("QEPSIM_CAPTURE_FILE")).empty()) {
        std::string why;
        auto clip = LoadWav(v, &why);
        if (clip) {
            Update([&](Config& c) {
                c.source.clip = clip;
                // A running capturer compares this number on each tick and builds a new reader
                // when it has moved.
                ++c.sourceGeneration;
            });
            used("QEPSIM_CAPTURE_FILE");
        } else {
            refuse("QEPSIM_CAPTURE_FILE", why);
        }
    }
    // Set but empty is said too: no signal was meant to be none (that is "silence").
    if (std::getenv("QEPSIM_CAPTURE_SIGNAL") != nullptr) {
        v = Env("QEPSIM_CAPTURE_SIGNAL");
        std::vector<SignalPart> parts;
        std::string why;
        if (ParseSignal(v, &parts, &why)) {
            Update([&](Config& c) {
                // The signal is read after the file and drops its clip, so with both set and
                // usable the signal wins.
                c.source.clip.reset();
                c.source.parts = parts;
                ++c.sourceGeneration;
            });
            used("QEPSIM_CAPTURE_SIGNAL");
        } else {
            refuse("QEPSIM_CAPTURE_SIGNAL", why);
        }
    }
    if (!(v = Env("QEPSIM_CAPTURE_SECONDS")).empty()) {
        double s = 0;
        if (ParseDouble(v, &s) && s >= 0 && s <= 1e7) {
            Update([&](Config& c) {
                c.source.seconds = s;
                ++c.sourceGeneration;
            });
            used("QEPSIM_CAPTURE_SECONDS");
        } else {
            refuse("QEPSIM_CAPTURE_SECONDS", "must be a number of seconds from 0 to 10000000");
        }
    }
    if (!(v = Env("QEPSIM_CAPTURE_END")).empty()) {
        // An unknown word leaves this at Loop too, but it is refused below before the value is
        // used.
        EndMode end = EndMode::Loop;
        if (v == "silence") end = EndMode::Silence;
        if (v == "stall") end = EndMode::Stall;
        if (v != "loop" && v != "silence" && v != "stall") {
            refuse("QEPSIM_CAPTURE_END", "must be loop, silence or stall");
        } else {
            Update([&](Config& c) {
                c.source.end = end;
                ++c.sourceGeneration;
            });
            used("QEPSIM_CAPTURE_END");
        }
    }
    // `type` is also the index into the per-type arrays of Config.
    const struct {
        const char* format;
        const char* chunk;
        int type;
    } kinds[] = {{"QEPSIM_CAPTURE_FORMAT", "QEPSIM_CAPTURE_CHUNK", AUDIOSTREAM_TYPE_CAPTURER},
                 {"QEPSIM_RENDER_FORMAT", "QEPSIM_RENDER_CHUNK", AUDIOSTREAM_TYPE_RENDERER}};
    for (const auto& k : kinds) {
        if (!(v = Env(k.format)).empty()) {
            int rate = 0, channels = 0;
            std::string why;
            if (ParseFormat(v, &rate, &channels, &why)) {
                Update([&](Config& c) {
                    c.grantedRate[k.type] = rate;
                    c.grantedChannels[k.type] = channels;
                });
                used(k.format);
            } else {
                refuse(k.format, why);
            }
        }
        if (!(v = Env(k.chunk)).empty()) {
            ChunkConfig chunk;
            std::string why;
            if (ParseChunk(v, &chunk, &why)) {
                // No generation is bumped: streams look up the chunk setting whenever they choose
                // a size, and a size already chosen is still delivered.
                Update([&](Config& c) { c.chunk[k.type] = chunk; });
                used(k.chunk);
            } else {
                refuse(k.chunk, why);
            }
        }
    }
    // Written on the first pull; a file that cannot be written is reported then.
    if (!(v = Env("QEPSIM_RENDER_FILE")).empty()) Update([&](Config& c) { c.renderFile = v; });
    if (!(v = Env("QEPSIM_RENDER_NEVER_PULL")).empty()) {
        if (v == "0" || v == "1") {
            Update([&](Config& c) { c.neverPull = v == "1"; });
            used("QEPSIM_RENDER_NEVER_PULL");
        } else {
            refuse("QEPSIM_RENDER_NEVER_PULL", "must be 0 or 1");
        }
    }
    // The word is tried first, the number second. A factor of 2 runs twice as fast as real time,
    // and 0 makes Stream::Run deliver without waiting.
    if (!(v = Env("QEPSIM_PACING")).empty()) {
        double f = 0;
        if (v == "manual") {
            Update([&](Config& c) {
                c.manual = true;
                // Makes running streams restart their time base instead of applying the new pacing
                // to frames already counted.
                ++c.pacingGeneration;
            });
            used("QEPSIM_PACING");
        } else if (ParseDouble(v, &f) && f >= 0 && f <= 1e6) {
            Update([&](Config& c) {
                c.manual = false;
                c.pacing = f;
                ++c.pacingGeneration;
            });
            used("QEPSIM_PACING");
        } else {
            refuse("QEPSIM_PACING", "must be manual or a speed factor from 0 to 1000000");
        }
    }
    if (!(v = Env("QEPSIM_TRACE")).empty()) {
        // Sets up no stream: the trace stays as it was.
        if (v == "0" || v == "1") {
            Update([&](Config& c) { c.trace = v == "1"; });
        } else {
            Refuse("QEPSIM_TRACE", v, "must be 0 or 1");
            status = -1;
        }
    }
    // Sets up nothing, so no stream fails for it.
    for (const auto& [name, value] : UnknownVariables()) {
        Refuse(name.c_str(), value, UnknownReason(name));
        // An unknown name still shows in the return value, although it blocks nothing.
        status = -1;
    }
    return status;
}

// After SetFault with a count of 2 the next two matching calls return true and the third returns
// false, leaving *error untouched. Operation and type must both match.
bool Sim::TakeFault(int op, int type, int* error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = faults_.find({op, type});
    if (it == faults_.end() || it->second.count <= 0) return false;
    --it->second.count;
    *error = it->second.error;
    return true;
}

// Replaces what was armed for this pair rather than adding to it, so a count of 0 disarms it.
void Sim::SetFault(int op, int type, int n, int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[{op, type}] = Fault{n, error};
}

namespace {

// The inspection history (call log, builder and stream records) keeps the newest entries only,
// so a process that runs the simulator for hours does not grow with it: between kHistory and
// twice that many, trimmed in one go.
constexpr size_t kHistory = 256;

// Entry 513 triggers the trim, which leaves the last 256. Cutting in bulk means the elements are
// not shifted on each addition. The caller holds the lock that guards the vector.
template <typename T>
void KeepNewest(std::vector<T>& history)
{
    if (history.size() > 2 * kHistory) history.erase(history.begin(), history.end() - kHistory);
}

}  // namespace

// The line is built before the lock is taken and printed after it is released, so a slow stderr
// does not block other threads. Text beyond 95 characters is cut off.
void Sim::Log(const char* op, int type, int id, int result)
{
    char line[96];
    std::snprintf(line, sizeof line, "%s %s #%d -> %d", op, TypeName(type), id, result);
    bool trace;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            calls_.push_back(line);
            KeepNewest(calls_);
        } catch (const std::bad_alloc&) {
            // The call itself goes on: only its line in the call log is lost.
        }
        trace = config_->trace;
    }
    if (trace) std::fprintf(stderr, "qepsim: %s\n", line);
}

std::string Sim::CallLog() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& c : calls_) all += c + "\n";
    return all;
}

// The live count is kept apart from the records, because KeepNewest may discard the record of a
// builder that still exists.
void Sim::AddBuilder(const std::shared_ptr<Record>& record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    builders_.push_back(record);
    liveBuilders_.fetch_add(1);  // once it is made: a push that ran out of memory made none
    KeepNewest(builders_);
}

std::vector<std::shared_ptr<Record>> Sim::Builders() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return builders_;
}

// Only the history is trimmed. live_ shares ownership, so the stream stays alive at least until
// RemoveLive.
void Sim::AddStream(const std::shared_ptr<Record>& record, const std::shared_ptr<Stream>& stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(record);
    KeepNewest(streams_);
    live_.push_back(stream);
}

// The caller must hold its own shared_ptr meanwhile. If the list's were the last, ~Stream would
// run under mutex_ and join a thread that may itself be waiting for mutex_ in config().
void Sim::RemoveLive(const Stream* stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(std::remove_if(live_.begin(), live_.end(),
                               [&](const std::shared_ptr<Stream>& s) { return s.get() == stream; }),
                live_.end());
}

// Type 0 selects both kinds. The copies keep the streams alive while the caller works on them
// without the lock.
std::vector<std::shared_ptr<Stream>> Sim::LiveStreams(int type) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Stream>> out;
    for (const auto& s : live_)
        if (type == 0 || s->type() == type) out.push_back(s);
    return out;
}

std::vector<std::shared_ptr<Record>> Sim::Streams() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
}

void Sim::StopAll()
{
    if (getpid() != owner_) return;
    // Goes over a copy, with mutex_ free, because the threads being joined need it to finish. If
    // exit() was called from a stream's callback, that stream's Shutdown returns at once instead
    // of joining itself.
    for (const auto& s : LiveStreams(0)) s->Shutdown();
    // Closed after the threads have been joined, so that their last writes are in the file.
    std::lock_guard<std::mutex> lock(sinkMutex_);
    sink_.Close();
}

void Sim::WriteRender(const std::string& path, const void* data, int bytes, int rate, int channels)
{
    if (path.empty()) return;
    std::lock_guard<std::mutex> lock(sinkMutex_);
    // A new path closes the old file and also clears the failure, giving the new one its own
    // attempt.
    if (path != sinkPath_) {
        sink_.Close();
        sinkPath_ = path;
        sinkFailed_ = false;
    }
    // Every pull would fail the same way: one line says so, and the sound is discarded.
    if (sinkFailed_) return;
    // One file has one rate and channel count, so a block in another format goes through Open
    // again.
    const bool ok = (sink_.IsOpen() && sink_.rate() == rate && sink_.channels() == channels) ||
                    sink_.Open(path, rate, channels);
    if (!ok || !sink_.Append(data, static_cast<size_t>(bytes))) {
        // Saved first, since Close() and the printing may change errno.
        const int error = errno;
        sink_.Close();
        sinkFailed_ = true;
        std::fprintf(stderr, "qepsim: cannot write render file %s: %s\n", path.c_str(), std::strerror(error));
    }
}

std::vector<RoutingDevice> Sim::RoutingDevices(bool input) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return input ? inputs_ : outputs_;
}

// With `empty` set both lists stay empty; otherwise there is one microphone and one speaker.
void Sim::RoutingReset(bool empty)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_.clear();
    outputs_.clear();
    if (empty) return;
    inputs_.push_back(RoutingDevice{AUDIO_DEVICE_TYPE_MIC, {48000, 16000}});
    outputs_.push_back(RoutingDevice{AUDIO_DEVICE_TYPE_SPEAKER, {48000}});
}

void Sim::CloseSink()
{
    std::lock_guard<std::mutex> lock(sinkMutex_);
    sink_.Close();
    // Forgetting the path makes the next WriteRender open its file afresh, even under the same
    // name or after a failure.
    sinkPath_.clear();
    sinkFailed_ = false;
}

void Sim::RoutingAdd(bool input, RoutingDevice device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    (input ? inputs_ : outputs_).push_back(std::move(device));
}

}  // namespace ohsim
