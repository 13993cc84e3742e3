// An outside drag source for GUI tests: a connection of its own to the X server and a
// window on it, speaking the drag-and-drop protocol (version 5) to a target window as a
// file manager would (enter, position, drop or leave, and the file list served through
// the XdndSelection selection). To GTK it is another X client. Header-only; include it
// last, since Xlib defines short macro names.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <map>
#include <string>
#include <vector>

namespace tessaryn::testing {

class XdndSource {
 public:
  XdndSource() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    for (const char* name :
         {"XdndEnter", "XdndPosition", "XdndStatus", "XdndLeave", "XdndDrop", "XdndFinished",
          "XdndSelection", "XdndActionCopy", "text/uri-list", "text/plain"}) {
      atoms_[name] = XInternAtom(display_, name, 0);
    }
    XFlush(display_);
  }
  ~XdndSource() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  bool ok() const { return display_ != nullptr; }

  // What the target has said so far.
  struct Heard {
    int statuses = 0;
    bool last_accepted = false;
    int finished = 0;
    bool finished_accepted = false;
    int served = 0;  // file lists handed over through the selection
  };
  const Heard& heard() const { return heard_; }

  // Starts a drag over `target` (a top-level window) offering a file list whose text is
  // `uri_list`, as text/uri-list and text/plain.
  void enter(unsigned long target, std::string uri_list) {
    target_ = target;
    uri_list_ = std::move(uri_list);
    heard_ = {};
    XSetSelectionOwner(display_, atom("XdndSelection"), window_, CurrentTime);
    send(atom("XdndEnter"),
         {static_cast<long>(window_), 5L << 24, static_cast<long>(atom("text/uri-list")),
          static_cast<long>(atom("text/plain")), 0});
  }
  // The pointer is at (x, y) in root coordinates.
  void position(int x, int y) {
    send(atom("XdndPosition"), {static_cast<long>(window_), 0, (long{x} << 16) | y, CurrentTime,
                                static_cast<long>(atom("XdndActionCopy"))});
  }
  void drop() { send(atom("XdndDrop"), {static_cast<long>(window_), 0, CurrentTime, 0, 0}); }
  void leave() { send(atom("XdndLeave"), {static_cast<long>(window_), 0, 0, 0, 0}); }

  // Reads the target's messages and serves its requests for the list; call it often.
  void pump() {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == ClientMessage && e.xclient.message_type == atom("XdndStatus")) {
        ++heard_.statuses;
        heard_.last_accepted = (e.xclient.data.l[1] & 1) != 0;
      } else if (e.type == ClientMessage && e.xclient.message_type == atom("XdndFinished")) {
        ++heard_.finished;
        heard_.finished_accepted = (e.xclient.data.l[1] & 1) != 0;
      } else if (e.type == SelectionRequest) {
        serve(e.xselectionrequest);
      }
    }
  }

 private:
  Atom atom(const std::string& name) const { return atoms_.at(name); }

  void send(Atom type, std::vector<long> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = display_;
    e.xclient.window = target_;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    for (size_t i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(display_, target_, 0, NoEventMask, &e);
    XFlush(display_);
  }

  void serve(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display_;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = 0;
    if (req.target == atom("text/uri-list") || req.target == atom("text/plain")) {
      const Atom property = req.property ? req.property : req.target;
      XChangeProperty(display_, req.requestor, property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uri_list_.data()),
                      static_cast<int>(uri_list_.size()));
      reply.xselection.property = property;
      ++heard_.served;
    }
    XSendEvent(display_, req.requestor, 0, NoEventMask, &reply);
    XFlush(display_);
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  unsigned long target_ = 0;
  std::map<std::string, Atom> atoms_;
  std::string uri_list_;
  Heard heard_;
};

}  // namespace tessaryn::testing
