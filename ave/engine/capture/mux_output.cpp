/*
 * Muxes one encoded audio stream into MP4, MP3 or ADTS through FFmpeg, whose bytes come back
 * through the IoWrite and IoSeek callbacks and go to a stdio file or to the owner's delegates. The
 * target comes first (OpenFile, AttachFile or SetOutType), then OpenOutput, WriteHeader,
 * WritePacket per packet, and Close. The callbacks can fail deep inside an FFmpeg call, so they
 * record the reason in the object, where it stays until ClearError. The count of bytes written is
 * shared too: after a packet it marks where the last whole one ended, and Close cuts a failed MP3
 * or ADTS file back to that mark.
 */
#include "ave/engine/capture/mux_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

#include "ave/engine/capture/dormant_hooks.h"
#include "ave/framework/ave_log.h"

namespace VAV {

namespace {

constexpr int kIoBufferSize = 32704;
// A stream handed to the owner is written in fewer, larger pieces.
constexpr int kStreamIoBufferSize = 524288;

const char* FormatName(int muxType)
{
    // Only the containers the engine records into; the others fail as "output failed".
    switch (muxType) {
        // The AAC type maps to FFmpeg's "adts" muxer, which puts a header before each AAC frame,
        // so the file plays without an index.
        case MUX_TYPE_MP4: return "mp4";
        case MUX_TYPE_MP3: return "mp3";
        case MUX_TYPE_AAC: return "adts";
        default: return nullptr;
    }
}

// An open descriptor until it is handed to stdio.
class FdOwner {
public:
    explicit FdOwner(int fd) : fd_(fd) {}
    ~FdOwner()
    {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // reused for another file.
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;
    int Get() const { return fd_; }
    // Gives the descriptor up: the destructor then sees -1 and closes nothing.
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Holds the I/O buffer while no context owns it yet; memory from av_mallocz has to go back through
// av_free.
struct AvFree {
    void operator()(unsigned char* p) const { av_free(p); }
};

}  // namespace

void CMuxOutput::FileClose::operator()(FILE* file) const
{
    fclose(file);
}

void CMuxOutput::FormatContextFree::operator()(AVFormatContext* fmt) const
{
    // avformat_free_context does not free custom I/O, and by the time it runs in FreeContexts the
    // I/O context is already gone, so the pointer must not be left behind.
    fmt->pb = nullptr;  // custom I/O: owned and freed apart
    avformat_free_context(fmt);
}

void CMuxOutput::IoContextFree::operator()(AVIOContext* io) const
{
    // FFmpeg may have replaced the buffer it was given; free the one it holds now.
    av_freep(&io->buffer);
    // This frees the context but not its buffer, which is why the buffer goes first, while the
    // context can still be read.
    avio_context_free(&io);
}

void CMuxOutput::PacketFree::operator()(AVPacket* packet) const
{
    av_packet_free(&packet);
}

int MuxReasonForErrno(int err)
{
    switch (err) {
        case ENOSPC: return kMuxEventNoSpace;
        case EBADF: return kMuxEventBadFile;
        default: return kMuxEventIoError;  // EIO, and EFBIG, EDQUOT, EROFS, ... must end the recording too
    }
}

// MP4 counts time in samples, so durations are exact: a 1024-sample frame at 44100 Hz is 1024
// ticks, where a base of 1000 would round its 23.2 ms to 23. Other types take the streaming
// container's value, or 1000 when that is 0.
int MuxTimeBaseDen(int muxType, int sampleRate)
{
    if (muxType == MUX_TYPE_MP4) return sampleRate > 0 ? sampleRate : 1000;
    const int streaming = StreamContainerTimeBaseDen(muxType);
    return streaming != 0 ? streaming : 1000;
}

CMuxOutput::~CMuxOutput()
{
    Close();
}

int CMuxOutput::OpenFile(const char* path, const char* mode, bool regularOnly)
{
    (void)mode;  // always binary, write-only, created or truncated
    closedEmpty_ = false;
    if (path == nullptr) return EINVAL;
    // Non-blocking, so that a FIFO without a reader fails at once instead of hanging here; not
    // truncated before we know what it is.
    FdOwner fd(open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.Get() < 0) return errno != 0 ? errno : EIO;
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || (regularOnly && !S_ISREG(st.st_mode))) {
        AveLog("[ERROR] Muxer -- %d not a regular file:%s\n", id_, path);
        return EINVAL;
    }
    // O_NONBLOCK was needed for the open alone. It is cleared here so that a slow target makes
    // later writes wait instead of failing with EAGAIN. Truncation is limited to regular files
    // because ftruncate fails on a device, which regularOnly false lets through.
    const int flags = fcntl(fd.Get(), F_GETFL);
    if ((S_ISREG(st.st_mode) && ftruncate(fd.Get(), 0) != 0) || flags < 0 ||
        fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return errno != 0 ? errno : EIO;
    }
    return AttachFile(fd.Release());
}

int CMuxOutput::AttachFile(int fd)
{
    FdOwner owned(fd);
    closedEmpty_ = false;
    // If fdopen fails, the descriptor is still owned by `owned` and closed on return. Once it
    // succeeds the FILE closes it, so Release must follow or it would be closed twice.
    FILE* file = fdopen(owned.Get(), "wb");
    if (file == nullptr) return errno != 0 ? errno : EIO;
    owned.Release();
    file_.reset(file);
    // FFmpeg's I/O context already buffers; unbuffered stdio makes every failing write show at once.
    setvbuf(file_.get(), nullptr, _IONBF, 0);
    written_ = 0;
    return 0;
}

void CMuxOutput::SetOutType(int type, WriteDelegate write, SeekDelegate seek)
{
    // Values other than 2 select the file.
    outType_ = type == 2 ? 2 : 1;
    writeDelegate_ = write;
    seekDelegate_ = seek;
    // For a file the count restarts in AttachFile; the delegate path has no such step, so it
    // restarts here.
    if (outType_ == 2) written_ = 0;
}

void CMuxOutput::SetHeaderOptions(int fragmentSeconds, const std::string& configText)
{
    fragmentSeconds_ = fragmentSeconds;
    episodeId_.clear();
    hasEpisodeId_ = false;
    // Takes the text between the key and the next semicolon, or the end of the text:
    // "a=1;episode_id=42;b=2" gives "42". hasEpisodeId_ is kept apart from the string so that a
    // key without a value differs from a missing key.
    const size_t at = configText.find("episode_id=");
    if (at == std::string::npos) return;
    const size_t start = at + std::strlen("episode_id=");
    const size_t end = configText.find(';', start);
    episodeId_ = configText.substr(start, end == std::string::npos ? std::string::npos : end - start);
    hasEpisodeId_ = true;
}

void CMuxOutput::SetError(int reason)
{
    // The first reason wins. After a full disk, the later failures of the trailer, the flush or
    // the close would otherwise hide the cause.
    if (!errorFlag_) errorReason_ = reason;
    errorFlag_ = true;
}

int CMuxOutput::IoWrite(void* opaque, uint8_t* data, int length)
{
    // The opaque pointer is the `this` given to avio_alloc_context, so the object must stay at its
    // address while the I/O context lives.
    auto* self = static_cast<CMuxOutput*>(opaque);
    if (length > 0 && self->outType_ == 2) {
        if (!self->writeDelegate_.IsBound()) {
            // No one takes the container: the recording would be lost while it seemed to go on.
            self->SetError(kMuxEventIoError);
            return AVERROR(EIO);
        }
        // The delegate returns nothing, so the whole length counts as taken. FFmpeg reads a result
        // of 0 as success here and a negative one as failure.
        self->writeDelegate_(data, length);
        self->written_ += length;
        return 0;
    }
    if (length <= 0 || self->file_ == nullptr) return 0;
    errno = 0;
    size_t n = fwrite(data, 1, static_cast<size_t>(length), self->file_.get());
    if (n == static_cast<size_t>(length)) {
        self->written_ += length;
        return 0;
    }
    int err = errno != 0 ? errno : EIO;
    AveLog("[ERROR] Muxer -- %d write data error[%d]:, %d, stop muxer.\n", self->id_, err,
           static_cast<int>(n));
    // A short write still put n bytes into the file, so they are counted, but wholeBytes_ stays at
    // the end of the previous packet.
    self->written_ += static_cast<int64_t>(n);
    self->SetError(MuxReasonForErrno(err));
    return AVERROR(err);
}

int64_t CMuxOutput::IoSeek(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<CMuxOutput*>(opaque);
    if (whence & AVSEEK_SIZE) return AVERROR(ENOSYS);  // size unknown; not an error of the file
    if (self->outType_ == 2) {
        if (!self->seekDelegate_.IsBound()) {
            // The container needs to go back (an MP4 index) and the owner cannot.
            self->SetError(kMuxEventIoError);
            return -1;
        }
        // AVSEEK_FORCE is an FFmpeg flag mixed into whence; removing it leaves the plain SEEK_
        // value that fseeko and the delegate understand.
        const int64_t r = self->seekDelegate_(offset, whence & ~AVSEEK_FORCE);
        if (r < 0) {
            AveLog("[WARNING] Muxer -- %d seek failed: %lld, whence %d\n", self->id_,
                   static_cast<long long>(offset), whence);
        }
        return r;
    }
    if (self->file_ == nullptr) return AVERROR(EBADF);
    errno = 0;
    int r = fseeko(self->file_.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    if (r == 0) return ftello(self->file_.get());
    int err = errno != 0 ? errno : EIO;
    // Of the failures of fseeko, a full disk alone is recorded as the output's error; others are
    // just returned to FFmpeg, which decides whether it can do without the seek.
    if (err == ENOSPC) self->SetError(kMuxEventNoSpace);
    return AVERROR(err);
}

int CMuxOutput::OpenOutput(int muxType, const MuxAudioParams& p)
{
    // These locals own everything until the end of the method, so an early return frees what was
    // built and leaves fmt_ and io_ as they were.
    std::unique_ptr<AVFormatContext, FormatContextFree> fmt;
    const char* name = FormatName(muxType);
    AVFormatContext* newFmt = nullptr;
    int r = name != nullptr ? avformat_alloc_output_context2(&newFmt, nullptr, name, nullptr)
                            : AVERROR_MUXER_NOT_FOUND;
    fmt.reset(newFmt);
    if (r < 0 || fmt == nullptr) {
        AveLog("[ERROR] Muxer -- %d alloc format context failed:%d.\n", id_, r);
        return -1;
    }
    const int bufferSize = outType_ == 2 ? kStreamIoBufferSize : kIoBufferSize;
    std::unique_ptr<unsigned char, AvFree> buffer(
        static_cast<unsigned char*>(av_mallocz(static_cast<size_t>(bufferSize))));
    if (buffer == nullptr) {
        AveLog("[ERROR] Muxer -- %d avio_open1 failed.\n", id_);
        return -1;
    }
    std::unique_ptr<AVIOContext, IoContextFree> io(avio_alloc_context(
        buffer.get(), bufferSize, 1, this, nullptr, &CMuxOutput::IoWrite, &CMuxOutput::IoSeek));
    if (io == nullptr) {
        AveLog("[ERROR] Muxer -- %d avio_open2 failed2.\n", id_);
        return -1;
    }
    // Must come after the null check: if the context could not be made, the buffer still belongs
    // to the unique_ptr. Without the release, both would free it.
    buffer.release();  // the I/O context holds it now
    fmt->pb = io.get();
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;

    if (packet_ == nullptr) packet_.reset(av_packet_alloc());
    AVStream* st = packet_ != nullptr ? avformat_new_stream(fmt.get(), nullptr) : nullptr;
    if (st == nullptr) {
        AveLog("[ERROR] Muxer -- %d construct audio stream failed.\n", id_);
        packet_.reset();
        return -1;
    }
    // This is a request; the muxer may pick another base while writing the header, so timestamps
    // should be scaled by what TimeBaseNum and TimeBaseDen return after WriteHeader.
    st->time_base = AVRational{1, p.timeBaseDen};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    if (muxType == MUX_TYPE_MP3) {
        par->codec_id = AV_CODEC_ID_MP3;
    } else if (ContainerTakesOpus(muxType) || p.codec == kCodecOpus) {
        par->codec_id = AV_CODEC_ID_OPUS;
    } else {
        par->codec_id = AV_CODEC_ID_AAC;
        // Kinds other than AAC-LC are declared as HE-AAC; UpdateStream uses the same rule.
        par->profile = p.audioKind == kAudioCodecAacLc ? FF_PROFILE_AAC_LOW : FF_PROFILE_AAC_HE;
    }
    if (p.bitrate != 0) par->bit_rate = p.bitrate;
    // Zero lets the muxer choose the tag that fits its container.
    par->codec_tag = 0;
    par->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&par->ch_layout, p.channels > 0 ? p.channels : 1);
    par->sample_rate = p.sampleRate;
    par->frame_size = p.samplesPerFrame;
    par->bits_per_coded_sample = 16;
    par->initial_padding = p.initialPadding;

    fmt_ = std::move(fmt);
    io_ = std::move(io);
    cutToWholePackets_ = muxType == MUX_TYPE_MP3 || muxType == MUX_TYPE_AAC;
    wholeBytes_ = 0;
    headerWritten_ = false;
    firstPacket_ = true;
    return 0;
}

// Replaces the codec configuration with a copy that FFmpeg frees along with the stream parameters.
// An empty config changes nothing and returns 0. The new block is allocated before the old one is
// freed, so running out of memory keeps the old configuration. The zeroed padding, not counted in
// extradata_size, is there because FFmpeg's bit readers may read past the end.
static int SetExtradata(AVCodecParameters* par, const uint8_t* config, int length)
{
    if (config == nullptr || length <= 0) return 0;
    auto* data =
        static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (data == nullptr) return AVERROR(ENOMEM);
    std::memcpy(data, config, static_cast<size_t>(length));
    av_freep(&par->extradata);
    par->extradata = data;
    par->extradata_size = length;
    return 0;
}

int CMuxOutput::WriteHeader(const uint8_t* config, int configLength, bool mp4)
{
    if (fmt_ == nullptr) return AVERROR(EINVAL);
    AVCodecParameters* par = fmt_->streams[0]->codecpar;
    if (par->codec_id == AV_CODEC_ID_AAC || par->codec_id == AV_CODEC_ID_MP3 ||
        par->codec_id == AV_CODEC_ID_OPUS) {
        SetExtradata(par, config, configLength);
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "use_editlist", "0", 0);
    // frag_duration is in microseconds, so 2 seconds becomes 2000000. With delay_moov the index is
    // held back until the first fragment is cut, when the packets have supplied what it needs.
    if (mp4 && fragmentSeconds_ >= 1) {
        av_dict_set(&options, "frag_duration",
                    std::to_string(static_cast<int64_t>(fragmentSeconds_) * 1000000).c_str(), 0);
        av_dict_set(&options, "movflags", "delay_moov+default_base_moof", 0);
    }
    av_dict_set(&fmt_->metadata, "creation_time", "now", 0);
    if (mp4 && hasEpisodeId_) av_dict_set(&fmt_->metadata, "episode_id", episodeId_.c_str(), 0);
    int r = avformat_write_header(fmt_.get(), &options);
    // Options that the chosen muxer does not know, such as use_editlist outside MP4, do not fail
    // the header: they are left in the dictionary, which has to be freed on success and failure
    // alike.
    av_dict_free(&options);
    if (r < 0) {
        AveLog("[ERROR] Muxer -- %d write header failed:%d.\n", id_, r);
        return r;
    }
    headerWritten_ = true;
    return 0;
}

void CMuxOutput::UpdateStream(const MuxAudioParams& p, const uint8_t* config, int configLength,
                              bool replaceExtradata)
{
    if (fmt_ == nullptr) return;
    AVCodecParameters* par = fmt_->streams[0]->codecpar;
    if (par->codec_id == AV_CODEC_ID_AAC)
        par->profile = p.audioKind == kAudioCodecAacLc ? FF_PROFILE_AAC_LOW : FF_PROFILE_AAC_HE;
    // av_channel_layout_default overwrites the layout without freeing it, so the old one is
    // released first.
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, p.channels > 0 ? p.channels : 1);
    par->sample_rate = p.sampleRate;
    par->frame_size = p.samplesPerFrame;
    if (replaceExtradata) SetExtradata(par, config, configLength);
}

int CMuxOutput::WritePacket(const uint8_t* data, int size, int64_t t, int64_t duration,
                            const uint8_t* newExtradata, int newExtradataLength, int endPadding)
{
    if (fmt_ == nullptr || packet_ == nullptr) return AVERROR(EINVAL);
    AVPacket* pkt = packet_.get();
    pkt->stream_index = 0;
    // The packet borrows the caller's bytes without a reference count, hence the const_cast. They
    // need to stay valid just for this call, and the pointer is cleared at the end.
    pkt->data = const_cast<uint8_t*>(data);
    pkt->size = size;
    pkt->pts = t;
    pkt->dts = t;
    pkt->duration = duration;
    if (newExtradata != nullptr && newExtradataLength > 0) {
        uint8_t* sd =
            av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, static_cast<size_t>(newExtradataLength));
        if (sd != nullptr) std::memcpy(sd, newExtradata, static_cast<size_t>(newExtradataLength));
    }
    const int skip = firstPacket_ ? fmt_->streams[0]->codecpar->initial_padding : 0;
    if (skip > 0 || endPadding >= 0) {
        // The mp3 muxer takes the gapless delay and padding for its Info frame from here, not
        // from the stream parameters: le32 samples to skip at the start, le32 at the end, two
        // reasons. The padding is read from the last packet written: without this side data
        // the Info frame says 0, not the decoder's delay that every padding counts in.
        uint8_t* sd = av_packet_new_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, 10);
        if (sd != nullptr) {
            std::memset(sd, 0, 10);
            // With an initial padding of 1105 samples the first packet carries 51 04 00 00 here.
            // Later packets carry 0, and get this side data only when endPadding is 0 or more.
            AV_WL32(sd, static_cast<uint32_t>(skip > 0 ? skip : 0));
            AV_WL32(sd + 4, static_cast<uint32_t>(endPadding > 0 ? endPadding : 0));
        }
    }
    firstPacket_ = false;
    int r = av_write_frame(fmt_.get(), pkt);
    // Empties FFmpeg's buffer so that written_ ends exactly on this packet; otherwise up to a
    // bufferful could still be waiting and the mark would fall inside a frame. The flush itself
    // may fail through IoWrite, so the error state is looked at again before the mark moves.
    if (r == 0 && cutToWholePackets_ && !errorFlag_) {
        avio_flush(io_.get());
        if (!errorFlag_ && io_->error >= 0) wholeBytes_ = written_;
    }
    // The packet is reused, so side data left on it would go out again with the next one.
    av_packet_free_side_data(pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    return r;
}

int CMuxOutput::TimeBaseNum() const
{
    return fmt_ != nullptr ? fmt_->streams[0]->time_base.num : 1;
}

int CMuxOutput::TimeBaseDen() const
{
    return fmt_ != nullptr ? fmt_->streams[0]->time_base.den : 1000;
}

void CMuxOutput::FreeContexts()
{
    // The I/O context goes first; the format context's deleter does not use it.
    io_.reset();
    fmt_.reset();
}

// Safe order matters here: trailer and flush need both contexts, the cut needs the file still
// open, and the close comes last. A second call, such as the destructor's, finds nothing to write,
// but it sets closedWhole_ to false, so ClosedWhole has to be read before that.
void CMuxOutput::Close()
{
    const bool hadHeader = headerWritten_;
    if (headerWritten_) {
        // Cleared before the trailer is written, so that a repeated Close cannot write it twice.
        headerWritten_ = false;
        int r = av_write_trailer(fmt_.get());
        // IoWrite may already have stored the exact reason during the trailer; the general I/O
        // error is for failures it did not see.
        if (r < 0 && !errorFlag_) SetError(kMuxEventIoError);
    }
    if (io_ != nullptr && !errorFlag_) {
        avio_flush(io_.get());
        if (io_->error < 0 && !errorFlag_) SetError(kMuxEventIoError);
    }
    FreeContexts();
    packet_.reset();
    // If 834 bytes are whole and the next write fails after 100, written_ is 934 and the file is
    // cut to 834. With no whole packet there is no mark, and the file stays as it is.
    if (errorFlag_ && cutToWholePackets_ && wholeBytes_ > 0 && file_ != nullptr) {
        // The failed write may have left part of a frame: a decoder stops at it with an error.
        fflush(file_.get());
        if (ftruncate(fileno(file_.get()), static_cast<off_t>(wholeBytes_)) != 0)
            AveLog("[ERROR] Muxer -- %d could not cut the file to its whole frames:%d\n", id_, errno);
    }
    cutToWholePackets_ = false;
    const bool hadFile = file_ != nullptr;
    CloseFile();
    // Output that went to the delegates has no file, so it leaves this false even when it
    // succeeded.
    closedWhole_ = hadFile && hadHeader && !errorFlag_;
}

void CMuxOutput::CloseFile()
{
    if (file_ == nullptr) return;
    errno = 0;
    int r = fflush(file_.get());
    int err = r != 0 ? errno : 0;
    struct stat st {};
    // Has to run before fclose, while the descriptor is still valid. The size is read after the
    // flush, so it covers what was written.
    if (fstat(fileno(file_.get()), &st) == 0) {
        closedEmpty_ = S_ISREG(st.st_mode) && st.st_size == 0;
        if (st.st_nlink == 0) {
            // Removed while it was written (the file or its directory): nothing is kept.
            AveLog("[ERROR] Muxer -- %d file removed while recording.\n", id_);
            SetError(kMuxEventBadFile);
            closedEmpty_ = false;
        }
    }
    // The close's own result counts: it may be the first to see a failed write.
    if (fclose(file_.release()) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (err != 0) SetError(MuxReasonForErrno(err));
}

}  // namespace VAV
