// Launch to first mapped window, told by the X server: map_watch CLASS PROGRAM [ARGS...] starts
// PROGRAM, waits for the MapNotify of a top-level window whose WM_CLASS holds CLASS, prints the
// milliseconds from just before the fork to that event, then ends the program with SIGTERM and
// waits for it (the program's standard output goes to /dev/null). Prints -1 when no such window
// maps within 15 s. Polling the window tree from a shell instead costs a process per look and
// rounds every launch up to the next look.
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

static double nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

// WM_CLASS is two NUL-terminated strings: instance, then class.
static int hasClass(xcb_connection_t* c, xcb_window_t w, const char* wanted) {
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), NULL);
  if (!r) return 0;
  const char* v = (const char*)xcb_get_property_value(r);
  int n = xcb_get_property_value_length(r), found = 0;
  for (int i = 0; i < n && !found; i += (int)strnlen(v + i, (size_t)(n - i)) + 1)
    found = strncmp(v + i, wanted, (size_t)(n - i)) == 0;
  free(r);
  return found;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: map_watch CLASS PROGRAM [ARGS...]\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "map_watch: no X display\n");
    return 2;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask));

  const double start = nowMs();
  const pid_t child = fork();
  if (child == 0) {
    // The program's output stays out of the figure printed on standard output.
    close(xcb_get_file_descriptor(c));
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  double mapped = -1;
  struct pollfd pfd = {xcb_get_file_descriptor(c), POLLIN, 0};
  while (mapped < 0 && nowMs() - start < 15000) {
    xcb_generic_event_t* e;
    while (mapped < 0 && (e = xcb_poll_for_event(c))) {
      if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
        const double at = nowMs();
        if (hasClass(c, ((xcb_map_notify_event_t*)e)->window, argv[1])) mapped = at - start;
      }
      free(e);
    }
    if (mapped < 0 && poll(&pfd, 1, 100) < 0) break;
    if (xcb_connection_has_error(c)) break;
  }
  printf("%.1f\n", mapped);
  fflush(stdout);
  kill(child, SIGTERM);
  waitpid(child, NULL, 0);
  xcb_disconnect(c);
  return 0;
}
