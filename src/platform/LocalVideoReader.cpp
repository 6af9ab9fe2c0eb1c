#include "platform/LocalVideoReader.h"

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <span>

namespace quorvin {

// Samples are handed over in native order, which must be the WAV's.
static_assert(std::endian::native == std::endian::little);

namespace {

using Clock = std::chrono::steady_clock;

// Read by FFmpeg's interrupt callback while it opens or reads.
struct Deadline {
  Clock::time_point step = Clock::time_point::max();
  Clock::time_point total = Clock::time_point::max();
  bool passed() const {
    auto now = Clock::now();
    return now >= step || now >= total;
  }
  bool totalPassed() const { return Clock::now() >= total; }
};

int interrupted(void* opaque) { return static_cast<const Deadline*>(opaque)->passed() ? 1 : 0; }

// Closes the demuxer, then the reads over the descriptor it used.
struct FormatCloser {
  void operator()(AVFormatContext* f) const {
    AVIOContext* io = f->pb;
    avformat_close_input(&f);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

// The file's bytes read through its descriptor (the reader process opens no
// file itself); reads stop once a deadline has passed.
struct DescriptorSource {
  int fd = -1;
  const Deadline* deadline = nullptr;

  ~DescriptorSource() {
    if (fd >= 0) ::close(fd);
  }
  static int read(void* opaque, uint8_t* buffer, int size) {
    auto* source = static_cast<DescriptorSource*>(opaque);
    if (source->deadline->passed()) return AVERROR_EXIT;
    ssize_t n;
    do {
      n = ::read(source->fd, buffer, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* source = static_cast<DescriptorSource*>(opaque);
    if (whence == AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(source->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    off_t at = ::lseek(source->fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
  }
};

constexpr int kReadBuffer = 64 * 1024;
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

void quietLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// A decoder for one stream, or null when the codec is unknown or will not open.
CodecPtr openDecoder(const AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  CodecPtr context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) return nullptr;
  context->pkt_timebase = stream->time_base;
  context->thread_count = 1;  // the indexer already works on several files at once
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

// Quarter turns clockwise that bring the stored picture upright, from the
// stream's display matrix.
int clockwiseTurns(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (data == nullptr || size < 9 * sizeof(int32_t)) return 0;
  double counterclockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(data));
  if (!std::isfinite(counterclockwise)) return 0;
  long turns = std::lround(-counterclockwise / 90.0) % 4;
  return static_cast<int>((turns + 4) % 4);
}

// Upright RGB of a decoded frame at its displayed aspect ratio, its longer
// side at most maxSide.
std::optional<Image> uprightImage(const AVFrame* frame, const AVStream* stream, int maxSide) {
  int w = frame->width, h = frame->height;
  if (w <= 0 || h <= 0) return std::nullopt;
  AVRational sar = frame->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) sar = stream->sample_aspect_ratio;
  double displayWidth = w, displayHeight = h;
  // The picture made is sized from the declared aspect: one beyond 16:1
  // either way is damage, and the pixels are taken as square.
  if (sar.num > 0 && sar.den > 0 && av_q2d(sar) >= 1.0 / 16 && av_q2d(sar) <= 16) displayWidth = w * av_q2d(sar);
  double longer = std::max(displayWidth, displayHeight);
  double scale = maxSide > 0 && longer > maxSide ? maxSide / longer : 1.0;
  int outW = std::max(1, static_cast<int>(std::lround(displayWidth * scale)));
  int outH = std::max(1, static_cast<int>(std::lround(displayHeight * scale)));

  std::unique_ptr<SwsContext, SwsFreer> sws(sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), outW, outH,
                                                           AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws) return std::nullopt;
  if (frame->colorspace != AVCOL_SPC_UNSPECIFIED && frame->colorspace != AVCOL_SPC_RGB) {
    const int* coefficients = sws_getCoefficients(frame->colorspace);
    int fullRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    sws_setColorspaceDetails(sws.get(), coefficients, fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                             1 << 16);
  }
  uint8_t* dst[4] = {};
  int dstStride[4] = {};
  if (av_image_alloc(dst, dstStride, outW, outH, AV_PIX_FMT_RGB24, 32) < 0) return std::nullopt;
  int rows = sws_scale(sws.get(), frame->data, frame->linesize, 0, h, dst, dstStride);
  Image image(outW, outH);
  if (rows > 0) {
    for (int y = 0; y < outH; ++y) {
      std::memcpy(image.pixel(0, y), dst[0] + static_cast<size_t>(y) * dstStride[0], static_cast<size_t>(outW) * 3);
    }
  }
  av_freep(&dst[0]);
  if (rows <= 0) return std::nullopt;
  return rotated(image, clockwiseTurns(stream));
}

// Converts any decoded audio to 16 kHz mono s16, following format changes
// within the stream.
class MonoResampler {
 public:
  ~MonoResampler() { av_channel_layout_uninit(&layout_); }

  // Samples made from the frame (they stay valid until the next call).
  std::span<const int16_t> convert(const AVFrame* frame, const std::function<void(std::span<const int16_t>)>& flushed) {
    configureFor(frame, flushed);
    int capacity = swr_get_out_samples(swr_.get(), frame->nb_samples);
    if (capacity < 0) throw MediaReadError("audio resampling failed");
    buffer_.resize(static_cast<size_t>(capacity) + 1);
    uint8_t* out = reinterpret_cast<uint8_t*>(buffer_.data());
    int got = swr_convert(swr_.get(), &out, capacity + 1, const_cast<const uint8_t**>(frame->extended_data),
                          frame->nb_samples);
    if (got < 0) throw MediaReadError("audio resampling failed");
    return {buffer_.data(), static_cast<size_t>(got)};
  }

  // Hands over what the resampler still holds.
  void flush(const std::function<void(std::span<const int16_t>)>& sink) {
    if (!swr_) return;
    buffer_.resize(4096);
    for (;;) {
      uint8_t* out = reinterpret_cast<uint8_t*>(buffer_.data());
      int got = swr_convert(swr_.get(), &out, static_cast<int>(buffer_.size()), nullptr, 0);
      if (got <= 0) break;
      sink({buffer_.data(), static_cast<size_t>(got)});
    }
  }

 private:
  void configureFor(const AVFrame* frame, const std::function<void(std::span<const int16_t>)>& flushed) {
    AVChannelLayout in{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&in, frame->ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&in, &frame->ch_layout) < 0) {
      throw MediaReadError("audio channel layout");
    }
    if (in.nb_channels <= 0 || frame->sample_rate <= 0) {
      av_channel_layout_uninit(&in);
      throw MediaReadError("audio without channels or rate");
    }
    if (swr_ && rate_ == frame->sample_rate && format_ == frame->format &&
        av_channel_layout_compare(&in, &layout_) == 0) {
      av_channel_layout_uninit(&in);
      return;
    }
    flush(flushed);
    AVChannelLayout mono{};
    av_channel_layout_default(&mono, 1);
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, 16000, &in, static_cast<AVSampleFormat>(frame->format),
                                 frame->sample_rate, 0, nullptr);
    std::unique_ptr<SwrContext, SwrFreer> swr(raw);
    av_channel_layout_uninit(&mono);
    if (rc < 0 || swr_init(swr.get()) < 0) {
      av_channel_layout_uninit(&in);
      throw MediaReadError("audio resampler cannot be set up");
    }
    swr_ = std::move(swr);
    rate_ = frame->sample_rate;
    format_ = frame->format;
    av_channel_layout_uninit(&layout_);
    layout_ = in;  // takes over what `in` holds
  }

  std::unique_ptr<SwrContext, SwrFreer> swr_;
  int rate_ = 0;
  int format_ = -1;
  AVChannelLayout layout_{};
  std::vector<int16_t> buffer_;
};

}  // namespace

// Only the thread that owns the reader touches it; `deadline` is read by
// FFmpeg's callback on that same thread.
struct LocalVideoReader::Impl {
  Limits limits;
  Deadline deadline;         // declared before `format`, which points at it
  DescriptorSource source;  // the same
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  bool probed = false;
  // Set by frames() when a read from the first byte decoded no frame at all:
  // its later times then make one try each, as seeking back finds nothing.
  bool barren = false;

  void startOperation() {
    deadline.total = Clock::now() + limits.total;
    armStep();
  }
  void armStep() { deadline.step = std::min(deadline.total, Clock::now() + limits.step); }

  // Reads the streams' parameters once; a failure leaves what the header gave.
  void probe() {
    if (probed) return;
    probed = true;
    armStep();
    avformat_find_stream_info(format.get(), nullptr);
  }

  // Reads the next packet: 0, AVERROR_EOF at the end, or another error.
  // Throws when a deadline has passed.
  int readPacket(AVPacket* packet) {
    if (deadline.totalPassed()) throw MediaReadError("media read timed out");
    armStep();
    int rc = av_read_frame(format.get(), packet);
    if (rc < 0 && deadline.passed()) throw MediaReadError("media read timed out");
    return rc < 0 ? rc : 0;
  }

  double seconds(int64_t pts, const AVStream* stream) const {
    int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    return static_cast<double>(pts - start) * av_q2d(stream->time_base);
  }

  std::optional<Frame> frameAt(double time, int streamIndex, AVCodecContext* decoder, int maxSide, double tolerance);
  int videoStream() const;
};

LocalVideoReader::LocalVideoReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalVideoReader::LocalVideoReader(LocalVideoReader&&) noexcept = default;
LocalVideoReader& LocalVideoReader::operator=(LocalVideoReader&&) noexcept = default;
LocalVideoReader::~LocalVideoReader() = default;

std::optional<LocalVideoReader> LocalVideoReader::open(int fd, Limits limits) {
  quietLibraryLogs();
  auto impl = std::make_unique<Impl>();
  impl->source.fd = fd;
  impl->source.deadline = &impl->deadline;
  struct stat st {};
  // Pipes and devices could block the open for good.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  impl->limits = limits;
  impl->startOperation();
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return std::nullopt;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBuffer));
  AVIOContext* io = buffer != nullptr ? avio_alloc_context(buffer, kReadBuffer, 0, &impl->source, DescriptorSource::read,
                                                           nullptr, DescriptorSource::seek)
                                      : nullptr;
  if (io == nullptr) {
    av_free(buffer);
    avformat_free_context(raw);
    return std::nullopt;
  }
  raw->pb = io;
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->interrupt_callback.callback = interrupted;
  raw->interrupt_callback.opaque = &impl->deadline;
  AVDictionary* options = nullptr;
  // A playlist inside the file must not reach beyond local files.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  int rc = avformat_open_input(&raw, "", nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) {
    // FFmpeg has freed the context, but not the reads it was given.
    av_freep(&io->buffer);
    avio_context_free(&io);
    return std::nullopt;
  }
  impl->format.reset(raw);
  return LocalVideoReader(std::move(impl));
}

std::optional<double> LocalVideoReader::duration() {
  impl_->startOperation();
  impl_->probe();
  const AVFormatContext* f = impl_->format.get();
  if (f->duration != AV_NOPTS_VALUE && f->duration >= 0) return static_cast<double>(f->duration) / AV_TIME_BASE;
  std::optional<double> longest;
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    const AVStream* s = f->streams[i];
    if (s->duration == AV_NOPTS_VALUE || s->duration < 0) continue;
    double d = static_cast<double>(s->duration) * av_q2d(s->time_base);
    if (!longest || d > *longest) longest = d;
  }
  return longest;
}

std::vector<std::pair<std::string, std::string>> LocalVideoReader::tags() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&out](const AVDictionary* dictionary) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
      out.emplace_back(entry->key, entry->value != nullptr ? entry->value : "");
    }
  };
  const AVFormatContext* f = impl_->format.get();
  add(f->metadata);
  for (unsigned i = 0; i < f->nb_streams; ++i) add(f->streams[i]->metadata);
  return out;
}

int LocalVideoReader::Impl::videoStream() const {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* s = format->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::vector<std::optional<LocalVideoReader::Frame>> LocalVideoReader::frames(const std::vector<double>& times, int maxSide,
                                                                   double tolerance) {
  std::vector<std::optional<Frame>> out(times.size());
  if (times.empty()) return out;
  impl_->startOperation();
  impl_->probe();
  int index = impl_->videoStream();
  if (index < 0) return out;
  AVFormatContext* f = impl_->format.get();
  for (unsigned i = 0; i < f->nb_streams; ++i) f->streams[i]->discard = AVDISCARD_ALL;
  f->streams[index]->discard = AVDISCARD_DEFAULT;
  CodecPtr decoder = openDecoder(f->streams[index]);
  if (!decoder) return out;
  impl_->barren = false;
  try {
    for (size_t i = 0; i < times.size(); ++i) {
      out[i] = impl_->frameAt(times[i], index, decoder.get(), maxSide, tolerance);
    }
  } catch (const MediaReadError&) {
    // A deadline passed: the times not reached stay without a frame.
  }
  return out;
}

std::optional<LocalVideoReader::Frame> LocalVideoReader::Impl::frameAt(double asked, int index, AVCodecContext* decoder,
                                                             int maxSide, double tolerance) {
  double time = std::isfinite(asked) ? std::clamp(asked, 0.0, 1e9) : 0.0;
  const AVStream* stream = format->streams[index];
  int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  double base = av_q2d(stream->time_base);
  if (base <= 0) return std::nullopt;

  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc()), shown(av_frame_alloc());
  if (!packet || !frame || !shown) return std::nullopt;
  auto deliver = [&](const AVFrame* chosen, double ts) -> std::optional<Frame> {
    auto image = uprightImage(chosen, stream, maxSide);
    if (!image) return std::nullopt;
    return Frame{std::max(ts, 0.0), std::move(*image)};
  };
  // Back to the key frame at or before the time, then decode forward to the
  // first frame after it. When the seek fails, decoding goes on from where
  // the file stands. A container without a key frame index (MPEG-TS) may
  // land on any frame, from which the decoder shows nothing until the next
  // key frame: when no frame at or before the time came, the seek goes back
  // further (1, 4, 16, ... s) and at last to the start: the file's first
  // byte where a byte position can be sought, else the stream's first time.
  std::optional<Frame> overshot;  // the first frame after the time, from the first try
  for (double back = 0;; back = back == 0 ? 1 : back * 4) {
    const bool first = back == 0;
    if (!first && barren) break;
    const bool fromStart = !first && time - back <= 0;
    armStep();
    int sought = fromStart ? av_seek_frame(format.get(), -1, 0, AVSEEK_FLAG_BYTE) : -1;
    if (sought < 0) {
      const int64_t target = start + static_cast<int64_t>(std::llround(std::max(0.0, time - back) / base));
      sought = av_seek_frame(format.get(), index, target, AVSEEK_FLAG_BACKWARD);
    }
    // A later try that cannot seek would only read what the first read.
    if (sought < 0 && !first) break;
    avcodec_flush_buffers(decoder);
    const bool last = fromStart || sought < 0;

    // The last frame at or before the time: the one shown then.
    bool haveShown = false;
    double shownTs = 0;
    bool draining = false;
    bool retry = false;
    for (;;) {
      if (deadline.totalPassed()) throw MediaReadError("media read timed out");
      if (!draining) {
        if (readPacket(packet.get()) < 0) {  // the end, or a broken rest: drain
          draining = true;
          avcodec_send_packet(decoder, nullptr);
        } else {
          if (packet->stream_index == index) avcodec_send_packet(decoder, packet.get());  // bad packets are skipped
          av_packet_unref(packet.get());
        }
      }
      int rc;
      while ((rc = avcodec_receive_frame(decoder, frame.get())) >= 0) {
        int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        // Without a time the frame cannot be placed: it stands for the time asked.
        if (pts == AV_NOPTS_VALUE) return deliver(frame.get(), time);
        double ts = static_cast<double>(pts - start) * base;
        if (ts <= time) {
          av_frame_unref(shown.get());
          av_frame_move_ref(shown.get(), frame.get());
          haveShown = true;
          shownTs = ts;
          continue;
        }
        // The first frame after the time: it or the one shown, whichever is
        // nearer within the tolerance; the one shown when neither is.
        if (!haveShown) {
          if (last) return deliver(frame.get(), ts);
          if (first) overshot = deliver(frame.get(), ts);
          retry = true;
          break;
        }
        bool laterFits = ts <= time + tolerance;
        bool shownFits = shownTs >= time - tolerance;
        if (laterFits && (!shownFits || ts - time < time - shownTs)) return deliver(frame.get(), ts);
        return deliver(shown.get(), shownTs);
      }
      if (retry) break;
      if (draining && rc != AVERROR(EAGAIN)) break;  // decoder emptied
    }
    if (haveShown) return deliver(shown.get(), shownTs);
    av_frame_unref(frame.get());
    // From the first byte nothing was decoded at all.
    if (fromStart) barren = true;
    if (last) break;
  }
  return overshot;
}

std::optional<int64_t> LocalVideoReader::readAudio16kMono(int64_t maxSamples,
                                                     const std::function<void(const uint8_t*, size_t)>& sink) {
  impl_->startOperation();
  impl_->probe();
  AVFormatContext* f = impl_->format.get();
  int index = -1;
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    if (f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      index = static_cast<int>(i);
      break;
    }
  }
  if (index < 0) return std::nullopt;
  for (unsigned i = 0; i < f->nb_streams; ++i) f->streams[i]->discard = AVDISCARD_ALL;
  f->streams[index]->discard = AVDISCARD_DEFAULT;
  CodecPtr decoder = openDecoder(f->streams[index]);
  if (!decoder) throw MediaReadError("no decoder for the audio track");

  int64_t left = std::max<int64_t>(maxSamples, 0), bytes = 0;
  auto hand = [&](std::span<const int16_t> samples) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(samples.size())));
    if (n == 0) return;
    sink(reinterpret_cast<const uint8_t*>(samples.data()), n * 2);
    left -= static_cast<int64_t>(n);
    bytes += static_cast<int64_t>(n) * 2;
  };
  MonoResampler resampler;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) throw MediaReadError("out of memory");
  auto receive = [&] {
    while (left > 0 && avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      hand(resampler.convert(frame.get(), hand));
      av_frame_unref(frame.get());
    }
  };
  bool ended = false;
  while (left > 0) {
    int rc = impl_->readPacket(packet.get());
    if (rc < 0) {
      // A read error after some audio counts as the end of a truncated file.
      if (rc != AVERROR_EOF && bytes == 0) throw MediaReadError("audio cannot be read");
      ended = true;
      break;
    }
    if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());  // bad packets are skipped
    av_packet_unref(packet.get());
    receive();
  }
  if (ended && left > 0) {
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    resampler.flush(hand);
  }
  return bytes;
}

}  // namespace quorvin
