// The window's sound: the speaker's tone through SDL audio, on the SDL the window
// opened; ALSA kept quiet while the device is looked for.
#include <SDL.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>

#include "chips/speaker.h"
#include "platform/private/window.h"
#include "platform/private/window_state.h"
#include "platform/sdl_library.h"

namespace platform {

namespace {

SDL_AudioDeviceID Audio = 0;
bool AudioTried = false;
int AudioRate = 48000;
std::atomic<double> ToneHz{0.0};
double Phase = 0.0;  // in cycles, audio thread only

void AudioCallback(void*, Uint8* stream, int bytes) {
  chips::SynthesizeTone(ToneHz.load(), AudioRate, Phase, reinterpret_cast<float*>(stream),
                        bytes / static_cast<int>(sizeof(float)));
}

// ALSA's library writes a line to standard error for every step of a failed device
// lookup: eight on a machine without a sound card, for what is no error here. While SDL
// opens the device, ALSA's messages go to a handler that keeps them; the one line of
// OpenWindowAudio says what came of it. SDL opens the same library by the same name, so
// the handler set here is the one it reports through.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err,
                                  const char* format, ...);
void KeepAlsaQuiet(const char*, int, const char*, int, const char*, ...) {}

class QuietAlsa {
 public:
  QuietAlsa() {
    Library = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (Library == nullptr) return;  // no ALSA: nothing of it will speak
    SetHandler =
        reinterpret_cast<int (*)(AlsaErrorHandler)>(::dlsym(Library, "snd_lib_error_set_handler"));
    if (SetHandler != nullptr) SetHandler(KeepAlsaQuiet);
  }
  ~QuietAlsa() {
    if (SetHandler != nullptr) SetHandler(nullptr);  // ALSA's own handler again
    if (Library != nullptr) ::dlclose(Library);
  }
  QuietAlsa(const QuietAlsa&) = delete;
  QuietAlsa& operator=(const QuietAlsa&) = delete;

 private:
  void* Library = nullptr;
  int (*SetHandler)(AlsaErrorHandler) = nullptr;
};

}  // namespace

void CloseWindowAudio() {
  if (Audio != 0) Sdl->SDL_CloseAudioDevice(Audio);
  Audio = 0;
  AudioTried = false;
}

bool OpenWindowAudio() {
  if (Audio != 0) return true;
  if (AudioTried || !VideoUp) return false;
  AudioTried = true;
  // No sound device is no error: said once, and the tone stays silent.
  const QuietAlsa quiet;
  if (Sdl->SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    std::fprintf(stderr, "sound: no sound device (%s); the tone stays silent\n",
                 Sdl->SDL_GetError());
    return false;
  }
  SDL_AudioSpec want{}, have{};
  want.freq = 48000;
  want.format = AUDIO_F32SYS;
  want.channels = 1;
  want.samples = 1024;
  want.callback = AudioCallback;
  Audio = Sdl->SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (Audio == 0) {
    std::fprintf(stderr, "sound: no sound device (%s); the tone stays silent\n",
                 Sdl->SDL_GetError());
    return false;
  }
  AudioRate = have.freq;
  Sdl->SDL_PauseAudioDevice(Audio, 0);
  return true;
}

void SetWindowTone(double hz) { ToneHz.store(hz); }

}  // namespace platform
