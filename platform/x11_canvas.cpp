// The X11 canvas. X's libraries are the ones SDL's X11 driver has already loaded; they
// are opened here by name too, so that nothing is linked against them.
#include "platform/x11_canvas.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>

#include "runtime/library.h"

struct xcb_connection_t;  // the X library's connection underneath, only counted here

namespace platform {

namespace {

struct XFunctions {
  decltype(&::XGetWindowAttributes) GetWindowAttributes = nullptr;
  decltype(&::XCreateGC) CreateGC = nullptr;
  decltype(&::XFreeGC) FreeGC = nullptr;
  decltype(&::XFlush) Flush = nullptr;
  decltype(&::XSync) Sync = nullptr;
  decltype(&::XSetErrorHandler) SetErrorHandler = nullptr;
  decltype(&::XShmQueryExtension) ShmQueryExtension = nullptr;
  decltype(&::XShmCreateImage) ShmCreateImage = nullptr;
  decltype(&::XShmAttach) ShmAttach = nullptr;
  decltype(&::XShmDetach) ShmDetach = nullptr;
  decltype(&::XShmPutImage) ShmPutImage = nullptr;
  decltype(&::XEventsQueued) EventsQueued = nullptr;
  decltype(&::XConnectionNumber) Connection = nullptr;
  decltype(&::_XSend) Send = nullptr;
  // Where the X library runs on XCB (libX11-xcb): the connection and the bytes it has read.
  xcb_connection_t* (*XcbConnection)(Display*) = nullptr;
  uint64_t (*TotalRead)(xcb_connection_t*) = nullptr;
};

XFunctions X;
bool Loaded = false;

Display* Dpy = nullptr;
::Window Target = 0;
GC Gc = nullptr;
XImage* Image = nullptr;
XShmSegmentInfo Segment{};
bool Attached = false;
bool Open = false;
xcb_connection_t* Xcb = nullptr;  // null: a send is flushed as XFlush does, reading back
// A send read what the server had sent (events among it) into XCB's own queue, where
// neither the socket nor the X library's queue shows it until the display is asked.
bool ReadWhileSending = false;

support::Result<> LoadX() {
  if (Loaded) return {};
  void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  void* xext = ::dlopen("libXext.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr || xext == nullptr) {
    return support::Refused{"the X libraries cannot be opened"};
  }
  XFunctions f;
  if (!runtime::ResolveSymbol(x11, "XGetWindowAttributes", f.GetWindowAttributes) ||
      !runtime::ResolveSymbol(x11, "XCreateGC", f.CreateGC) ||
      !runtime::ResolveSymbol(x11, "XFreeGC", f.FreeGC) ||
      !runtime::ResolveSymbol(x11, "XFlush", f.Flush) ||
      !runtime::ResolveSymbol(x11, "XSync", f.Sync) ||
      !runtime::ResolveSymbol(x11, "XSetErrorHandler", f.SetErrorHandler) ||
      !runtime::ResolveSymbol(x11, "XEventsQueued", f.EventsQueued) ||
      !runtime::ResolveSymbol(x11, "XConnectionNumber", f.Connection) ||
      !runtime::ResolveSymbol(xext, "XShmQueryExtension", f.ShmQueryExtension) ||
      !runtime::ResolveSymbol(xext, "XShmCreateImage", f.ShmCreateImage) ||
      !runtime::ResolveSymbol(xext, "XShmAttach", f.ShmAttach) ||
      !runtime::ResolveSymbol(xext, "XShmDetach", f.ShmDetach) ||
      !runtime::ResolveSymbol(xext, "XShmPutImage", f.ShmPutImage)) {
    return support::Refused{"the X libraries lack a function"};
  }
  // A send that only writes: where these are missing, XFlush, which reads back as well.
  void* x11xcb = ::dlopen("libX11-xcb.so.1", RTLD_NOW | RTLD_LOCAL);
  void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (x11xcb == nullptr || xcb == nullptr || !runtime::ResolveSymbol(x11, "_XSend", f.Send) ||
      !runtime::ResolveSymbol(x11xcb, "XGetXCBConnection", f.XcbConnection) ||
      !runtime::ResolveSymbol(xcb, "xcb_total_read", f.TotalRead)) {
    f.Send = nullptr;
  }
  X = f;
  Loaded = true;
  return {};
}

bool AttachFailed = false;
int NoteAttachError(Display*, XErrorEvent*) {
  AttachFailed = true;
  return 0;
}

void FreeImage() {
  if (Image != nullptr) {
    Image->data = nullptr;  // the shared memory is not the image's to free
    XDestroyImage(Image);
    Image = nullptr;
  }
  if (Segment.shmaddr != nullptr) ::shmdt(Segment.shmaddr);
  Segment = XShmSegmentInfo{};
}

}  // namespace

support::Result<> OpenX11Canvas(SDL_Window* window, int width, int height) {
  CloseX11Canvas();
  // The window system's own names of the window, from the SDL already opened.
  void* sdl = ::dlopen(kSdlLibraryName, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  decltype(&::SDL_GetWindowWMInfo) wmInfo = nullptr;
  if (sdl == nullptr || !runtime::ResolveSymbol(sdl, "SDL_GetWindowWMInfo", wmInfo)) {
    return support::Refused{"SDL does not name its windows"};
  }
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (wmInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
    return support::Refused{"not an X11 window"};
  }
  if (support::Result<> loaded = LoadX(); !loaded) return loaded;
  Dpy = info.info.x11.display;
  Target = info.info.x11.window;
  if (X.ShmQueryExtension(Dpy) == False) {
    return support::Refused{"the X server shares no memory"};
  }
  // A direct-colour window of SDL's has the identity ramps SDL gave its colour map, so its
  // pixels are 0xRRGGBB as a true-colour window's are (SDL's own surface is drawn so).
  XWindowAttributes attributes;
  if (X.GetWindowAttributes(Dpy, Target, &attributes) == 0 || attributes.visual == nullptr ||
      (attributes.visual->c_class != TrueColor && attributes.visual->c_class != DirectColor) ||
      attributes.visual->red_mask != 0xFF0000 || attributes.visual->green_mask != 0xFF00 ||
      attributes.visual->blue_mask != 0xFF) {
    return support::Refused{"the window's pixels are not 0xRRGGBB"};
  }
  Image = X.ShmCreateImage(Dpy, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap,
                           nullptr, &Segment, static_cast<unsigned>(width),
                           static_cast<unsigned>(height));
  if (Image == nullptr || Image->bits_per_pixel != 32 ||
      (Image->byte_order == LSBFirst) != (std::endian::native == std::endian::little)) {
    FreeImage();
    return support::Refused{"the X server's image is not 32-bit 0xRRGGBB"};
  }
  // Memory of this user's alone: the server attaches it as the window's owner does.
  Segment.shmid = ::shmget(IPC_PRIVATE, static_cast<size_t>(Image->bytes_per_line) * Image->height,
                           IPC_CREAT | 0600);
  if (Segment.shmid < 0) {
    FreeImage();
    return support::Refused{"no shared memory"};
  }
  void* at = ::shmat(Segment.shmid, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    ::shmctl(Segment.shmid, IPC_RMID, nullptr);
    FreeImage();
    return support::Refused{"no shared memory"};
  }
  Segment.shmaddr = Image->data = static_cast<char*>(at);
  Segment.readOnly = True;  // the server only reads it
  AttachFailed = false;
  X.Sync(Dpy, False);
  XErrorHandler before = X.SetErrorHandler(NoteAttachError);
  const bool asked = X.ShmAttach(Dpy, &Segment) != 0;
  X.Sync(Dpy, False);
  X.SetErrorHandler(before);
  // Gone once both sides let go of it, even if this program ends abruptly.
  ::shmctl(Segment.shmid, IPC_RMID, nullptr);
  if (!asked || AttachFailed) {
    FreeImage();
    return support::Refused{"the X server cannot attach the shared memory"};
  }
  Attached = true;
  Gc = X.CreateGC(Dpy, Target, 0, nullptr);
  Xcb = X.Send != nullptr ? X.XcbConnection(Dpy) : nullptr;
  ReadWhileSending = false;
  Open = true;
  return {};
}

bool X11CanvasOpen() {
  return Open;
}

CanvasPixels X11CanvasPixels() {
  if (!Open) return {};
  return CanvasPixels{reinterpret_cast<uint32_t*>(Image->data),
                      static_cast<size_t>(Image->bytes_per_line) / 4, Image->width, Image->height};
}

void SendX11Canvas(const SDL_Rect* rects, int count) {
  if (!Open) return;
  for (int i = 0; i < count; ++i) {
    const SDL_Rect& r = rects[i];
    X.ShmPutImage(Dpy, Target, Gc, Image, r.x, r.y, r.x, r.y, static_cast<unsigned>(r.w),
                  static_cast<unsigned>(r.h), False);
  }
  if (Xcb == nullptr) {
    X.Flush(Dpy);
    return;
  }
  // The requests written and nothing more. XFlush then reads the socket for events and
  // replies, two system calls a frame that find nothing: the program's own waits watch
  // the socket. What the write itself had to read on the way is noted for the host.
  const uint64_t read = X.TotalRead(Xcb);
  LockDisplay(Dpy);
  X.Send(Dpy, nullptr, 0);
  UnlockDisplay(Dpy);
  if (X.TotalRead(Xcb) != read) ReadWhileSending = true;
}

void SyncX11Canvas() {
  if (Open) X.Sync(Dpy, False);
}

int X11CanvasConnection() {
  return Open ? X.Connection(Dpy) : -1;
}

bool X11CanvasEventsQueued() {
  // QueuedAlready: what the library holds, without a look at the socket.
  return Open && (ReadWhileSending || X.EventsQueued(Dpy, QueuedAlready) > 0);
}

void X11CanvasAsked() {
  ReadWhileSending = false;
}

void CloseX11Canvas() {
  if (Attached) {
    X.ShmDetach(Dpy, &Segment);
    X.Sync(Dpy, False);  // the server has let go before the memory goes
    Attached = false;
  }
  if (Gc != nullptr) X.FreeGC(Dpy, Gc);
  Gc = nullptr;
  FreeImage();
  Dpy = nullptr;
  Target = 0;
  Xcb = nullptr;
  ReadWhileSending = false;
  Open = false;
}

}  // namespace platform
