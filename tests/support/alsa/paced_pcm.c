/* A test microphone for ALSA: plays a raw file into capture at real-time pace
 * (a timerfd wakes the reader every period; zeros after the file's end),
 * offers exactly the format, rate and channel count its configuration names,
 * and can fail: with -ENODEV after a number of frames, or on open.
 *
 *   pcm_type.paced { lib "/path/libpmx_test_paced_pcm.so" }
 *   pcm.mic { type paced  file "/path/in.raw"  format "S16_LE"  rate 48000
 *             channels 2  fail_after 48000  open_error 16 }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* State of one open PCM, allocated in the open function and freed in paced_close. The callbacks
   reach it through io.private_data. Since io is embedded and ioplug keeps its address, the struct
   must not move while the PCM is open. */
typedef struct {
  snd_pcm_ioplug_t io;
  int timer_fd;
  FILE *file;
  snd_pcm_format_t format;
  unsigned int rate;
  unsigned int channels;
  long long fail_after; /* frames; negative: never */
  /* Zero point of the capture clock, taken anew at each start. */
  struct timespec started;
  int running;
  /* Set once by paced_pointer when fail_after is reached; a restart does not clear it. */
  int failed;
} paced_t;

/* Multiplies before dividing to keep fractions of a second: 10 ms at 48000 Hz is 10000000 * 48000
   / 1000000000 = 480 frames. At that rate the product fits in 64 bits for about 53 hours. */
static long long elapsed_frames(const paced_t *p) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  /* The nanosecond difference may be negative and then corrects the whole seconds: from 1.9 s to
     3.1 s is 2000000000 - 800000000 ns. */
  long long ns = (long long)(now.tv_sec - p->started.tv_sec) * 1000000000LL + (now.tv_nsec - p->started.tv_nsec);
  return ns * (long long)p->rate / 1000000000LL;
}

static int paced_start(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &p->started);
  /* 480 frames at 48000 Hz give 10 ms. The value serves as both first expiry and interval, so the
     first wake-up comes after one full period. */
  long long period_ns = (long long)io->period_size * 1000000000LL / p->rate;
  struct itimerspec spec = {{period_ns / 1000000000LL, period_ns % 1000000000LL},
                            {period_ns / 1000000000LL, period_ns % 1000000000LL}};
  timerfd_settime(p->timer_fd, 0, &spec, NULL);
  p->running = 1;
  return 0;
}

static int paced_stop(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  /* An all-zero setting disarms the timer. The file is not rewound, so a later start goes on
     reading where this run stopped. */
  struct itimerspec off = {{0, 0}, {0, 0}};
  timerfd_settime(p->timer_fd, 0, &off, NULL);
  p->running = 0;
  return 0;
}

/* The position comes from the clock alone, not from how much was read, and this is what sets the
   pace. It is returned as an offset in the ring buffer: with 1920 frames of buffer, 2400 elapsed
   frames give 480. */
static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  if (!p->running) return 0;
  long long frames = elapsed_frames(p);
  if (p->fail_after >= 0 && frames >= p->fail_after) {
    /* Holds the position at the limit, so the stream does not advance past fail_after. With 48000
       frames at 48000 Hz the device disappears after one second. */
    frames = p->fail_after;
    if (!p->failed) {
      p->failed = 1;
      snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
    }
  }
  return (snd_pcm_sframes_t)(frames % (long long)io->buffer_size);
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  paced_t *p = io->private_data;
  /* For S16_LE with two channels, 16 / 8 * 2 = 4 bytes. */
  size_t frame_bytes = (size_t)snd_pcm_format_physical_width(p->format) / 8 * p->channels;
  /* ALSA gives first and step in bits, hence the division by 8. Area 0 is enough because only
     interleaved access is offered. */
  char *dst = (char *)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8;
  size_t want = size * frame_bytes;
  size_t got = p->file ? fread(dst, 1, want, p->file) : 0;
  if (got < want) {
    size_t sample = (size_t)snd_pcm_format_physical_width(p->format) / 8;
    /* Cuts a partial sample off, so that silence starts on a sample boundary: 5 bytes of 16-bit
       data become 4. With no file, got is 0 and the whole block is silence. */
    got -= got % sample;
    snd_pcm_format_set_silence(p->format, dst + got, (unsigned int)((want - got) / sample));
  }
  /* The full size is reported even past the end of the file, so the reader sees silence and not an
     end of stream. */
  return (snd_pcm_sframes_t)size;
}

static int paced_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents) {
  paced_t *p = io->private_data;
  (void)nfds;
  unsigned long long ticks;
  /* Drains the expiry count, or the descriptor would stay readable and poll would return at once.
     The timer is non-blocking, so an empty read ends the loop. After a failure the reader is given
     POLLERR as well, whatever the timer says. */
  while (read(p->timer_fd, &ticks, sizeof ticks) > 0) {
  }
  *revents = p->failed ? (POLLIN | POLLERR) : (pfd[0].revents & POLLIN);
  return 0;
}

static int paced_close(snd_pcm_ioplug_t *io) {
  paced_t *p = io->private_data;
  if (p->file) fclose(p->file);
  close(p->timer_fd);
  /* Last, because io lies inside this block. */
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t paced_callback = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .poll_revents = paced_poll_revents,
    .close = paced_close,
};

SND_PCM_PLUGIN_DEFINE_FUNC(paced) {
  /* These defaults apply to fields the configuration leaves out. The loop below refuses unknown
     names, so a misspelt field fails the open instead of being ignored. */
  const char *path = NULL;
  const char *format_name = "S16_LE";
  long rate = 48000, channels = 1, fail_after = -1, open_error = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "file") == 0) { snd_config_get_string(n, &path); continue; }
    if (strcmp(id, "format") == 0) { snd_config_get_string(n, &format_name); continue; }
    if (strcmp(id, "rate") == 0) { snd_config_get_integer(n, &rate); continue; }
    if (strcmp(id, "channels") == 0) { snd_config_get_integer(n, &channels); continue; }
    if (strcmp(id, "fail_after") == 0) { snd_config_get_integer(n, &fail_after); continue; }
    if (strcmp(id, "open_error") == 0) { snd_config_get_integer(n, &open_error); continue; }
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  (void)root;
  /* Decided before anything is allocated, so there is nothing to release: 16 makes the open return
     -16, which is -EBUSY on Linux. */
  if (open_error) return -(int)open_error;
  if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;

  paced_t *p = calloc(1, sizeof *p);
  if (!p) return -ENOMEM;
  p->format = snd_pcm_format_value(format_name);
  p->rate = (unsigned int)rate;
  p->channels = (unsigned int)channels;
  p->fail_after = fail_after;
  p->file = path ? fopen(path, "rb") : NULL;
  p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "paced test microphone";
  p->io.callback = &paced_callback;
  p->io.private_data = p;
  /* The timer is what a reader's poll waits on, so one expiry means one period of audio is due. */
  p->io.poll_fd = p->timer_fd;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;

  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    /* The close callback does not run for a PCM that was never created, so its work is repeated
       here. */
    if (p->file) fclose(p->file);
    close(p->timer_fd);
    free(p);
    return err;
  }
  /* Lists of one value and equal minimum and maximum leave no choice during negotiation, so a
     client asking for another format, rate or channel count is refused rather than converted. */
  unsigned int access = SND_PCM_ACCESS_RW_INTERLEAVED;
  unsigned int format = (unsigned int)p->format;
  snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 1, &access);
  snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, &format);
  snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, p->channels, p->channels);
  snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, p->rate, p->rate);
  /* From 64 bytes, which is 16 frames of 16-bit stereo, up to 1 MiB per period. */
  snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
  snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
  *pcmp = p->io.pcm;
  return 0;
}

/* Exports the versioned symbol ALSA looks for when it loads the library. */
SND_PCM_PLUGIN_SYMBOL(paced);
