// A small X client for the window tests: plays the window manager's part
// where the tests need one (minimise, close button, focus elsewhere) and
// reports what the window looks like to the X server.
//
//   xwin info TITLE      one line of key=value facts about the top-level window
//   xwin iconify TITLE   minimise it as a window manager does (ICCCM)
//   xwin close TITLE     press its close button (WM_DELETE_WINDOW)
//   xwin focus TITLE     give it the keyboard focus
//   xwin unfocus         give the keyboard focus to the root window
//   xwin count TITLE     how many top-level windows carry the title
//   xwin f1 TITLE        press and release F1 in it
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

xcb_connection_t* conn;
xcb_screen_t* screen;

xcb_atom_t atom(const char* name) {
  auto reply = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(reply);
  return a;
}

std::vector<uint8_t> property(xcb_window_t w, xcb_atom_t prop) {
  auto reply = xcb_get_property_reply(
      conn, xcb_get_property(conn, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
  std::vector<uint8_t> out;
  if (reply) {
    auto* v = static_cast<uint8_t*>(xcb_get_property_value(reply));
    int len = xcb_get_property_value_length(reply);
    out.assign(v, v + len);
    free(reply);
  }
  return out;
}

std::string text(xcb_window_t w, xcb_atom_t prop) {
  auto v = property(w, prop);
  return std::string(v.begin(), v.end());
}

// Top-level windows (children of the root, as there is no window manager to
// reparent them) whose _NET_WM_NAME or WM_NAME is `title`, largest first.
std::vector<xcb_window_t> findAll(const std::string& title) {
  auto tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, screen->root), nullptr);
  std::vector<xcb_window_t> found;
  if (!tree) return found;
  xcb_window_t* kids = xcb_query_tree_children(tree);
  xcb_atom_t netName = atom("_NET_WM_NAME");
  std::vector<std::pair<int, xcb_window_t>> sized;
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    if (text(kids[i], netName) == title || text(kids[i], XCB_ATOM_WM_NAME) == title) {
      // Qt also names its 1x1 helper windows after the app: keep real ones.
      auto g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, kids[i]), nullptr);
      if (g && g->width > 1) sized.push_back({g->width * g->height, kids[i]});
      free(g);
    }
  }
  free(tree);
  std::sort(sized.begin(), sized.end(), std::greater<>());
  for (auto [area, w] : sized) found.push_back(w);
  return found;
}

xcb_window_t findOne(const std::string& title) {
  auto all = findAll(title);
  if (all.empty()) {
    fprintf(stderr, "no window titled %s\n", title.c_str());
    exit(2);
  }
  return all.front();
}

bool isMapped(xcb_window_t w) {
  auto attr = xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr);
  bool mapped = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
  free(attr);
  return mapped;
}

bool hasFocus(xcb_window_t w) {
  auto focus = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr);
  if (!focus) return false;
  xcb_window_t f = focus->focus;
  free(focus);
  // The focus may sit on a child of the top-level window.
  while (f != XCB_NONE && f != XCB_INPUT_FOCUS_POINTER_ROOT && f != screen->root) {
    if (f == w) return true;
    auto tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, f), nullptr);
    if (!tree) return false;
    f = tree->parent;
    free(tree);
  }
  return false;
}

void info(const std::string& title) {
  xcb_window_t w = findOne(title);
  auto g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr);
  // WM_NORMAL_HINTS: flags, x, y, w, h, min_w, min_h, max_w, max_h, ...
  auto hints = property(w, XCB_ATOM_WM_NORMAL_HINTS);
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  if (hints.size() >= 9 * 4) {
    auto* h = reinterpret_cast<const int32_t*>(hints.data());
    if (h[0] & 16) minW = h[5], minH = h[6];
    if (h[0] & 32) maxW = h[7], maxH = h[8];
  }
  std::string cls = text(w, XCB_ATOM_WM_CLASS);
  for (auto& c : cls) c = c ? c : ',';
  printf(
      "window=%u width=%d height=%d minWidth=%d minHeight=%d maxWidth=%d maxHeight=%d "
      "mapped=%d focused=%d themeVariant=%s class=%s\n",
      w, g ? g->width : 0, g ? g->height : 0, minW, minH, maxW, maxH, isMapped(w), hasFocus(w),
      text(w, atom("_GTK_THEME_VARIANT")).c_str(), cls.c_str());
  free(g);
}

void iconify(const std::string& title) {
  xcb_window_t w = findOne(title);
  xcb_atom_t wmState = atom("WM_STATE");
  const uint32_t iconic[2] = {3, XCB_NONE};
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, wmState, wmState, 32, 2, iconic);
  xcb_unmap_window(conn, w);
}

void closeWindow(const std::string& title) {
  xcb_window_t w = findOne(title);
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = atom("WM_PROTOCOLS");
  ev.data.data32[0] = atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(conn, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
}

// The keycode the server maps to `keysym`, 0 when none.
xcb_keycode_t keycodeOf(xcb_keysym_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  uint8_t first = setup->min_keycode;
  uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
  auto map =
      xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, first, count), nullptr);
  if (!map) return 0;
  xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  xcb_keycode_t found = 0;
  for (int i = 0; i < count && !found; ++i) {
    for (int j = 0; j < map->keysyms_per_keycode; ++j) {
      if (syms[i * map->keysyms_per_keycode + j] == keysym) {
        found = static_cast<xcb_keycode_t>(first + i);
        break;
      }
    }
  }
  free(map);
  return found;
}

void pressF1(const std::string& title) {
  xcb_window_t w = findOne(title);
  xcb_keycode_t code = keycodeOf(0xffbe);  // XK_F1
  for (uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
    xcb_key_press_event_t ev{};
    ev.response_type = type;
    ev.detail = code;
    ev.time = XCB_CURRENT_TIME;
    ev.root = screen->root;
    ev.event = w;
    ev.child = XCB_NONE;
    ev.same_screen = 1;
    xcb_send_event(conn, 1, w, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE,
                   reinterpret_cast<const char*>(&ev));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: xwin info|iconify|close|count TITLE | xwin unfocus\n");
    return 2;
  }
  conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  std::string cmd = argv[1];
  std::string title = argc > 2 ? argv[2] : "";
  if (cmd == "info") {
    info(title);
  } else if (cmd == "iconify") {
    iconify(title);
  } else if (cmd == "close") {
    closeWindow(title);
  } else if (cmd == "unfocus") {
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                        XCB_CURRENT_TIME);
  } else if (cmd == "focus") {
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, findOne(title), XCB_CURRENT_TIME);
  } else if (cmd == "f1") {
    pressF1(title);
  } else if (cmd == "count") {
    printf("%zu\n", findAll(title).size());
  } else {
    fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  }
  // A round trip, so every request above reached the server.
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  xcb_disconnect(conn);
  return 0;
}
