/* Test helper for the real program under Xvfb:
 *   x11_probe state NAME     prints "viewable", "hidden" or "none" for the program window NAME
 *   x11_probe close NAME     asks the window NAME to close, as a window manager's close button does
 *   x11_probe tray NAME      prints the centre "X Y" of the tray icon window NAME
 *   x11_probe image NAME     prints a hash of what the tray icon window NAME shows
 *   x11_probe dialog NAME    prints "focused" (it has the keyboard), "viewable", "hidden" or "none"
 *                            for the program's dialog NAME
 *   x11_probe class NAME     prints the instance and the class of the program window NAME (WM_CLASS),
 *                            one a line
 *   x11_probe menu CLASS     prints "viewable" while a pop-up menu of the program whose windows have
 *                            the class CLASS is shown, else "none"
 */
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

static Display* dpy;

/* The window's title: _NET_WM_NAME (UTF-8) where set, else WM_NAME. Free with XFree. */
static char* title(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = NULL;
    Atom net = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    if (XGetWindowProperty(dpy, w, net, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
        if (n > 0) return (char*)data;
        XFree(data);
    }
    char* name = NULL;
    return XFetchName(dpy, w, &name) ? name : NULL;
}

enum kind { PROGRAM_WINDOW, TRAY_ICON, DIALOG };

/* Set when only a window with a WM_CLASS will do: Qt also titles windows that have none. */
static int want_class;

static int has_class(Window w) {
    XClassHint hint;
    if (!XGetClassHint(dpy, w, &hint)) return 0;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return 1;
}

/* A dialog names the window it belongs to (WM_TRANSIENT_FOR); it may carry the same title. */
static int is_dialog(Window w) {
    Window owner = 0;
    return XGetTransientForHint(dpy, w, &owner) && owner != 0;
}

/* Top-level program windows and dialogs are the large ones; the tray icon is a small embedded one. */
static Window find(Window w, const char* name, enum kind want, int depth) {
    char* wname = depth > 0 ? title(w) : NULL;
    if (wname) {
        int match = strcmp(wname, name) == 0 && (!want_class || has_class(w));
        XFree(wname);
        XWindowAttributes a;
        if (match && XGetWindowAttributes(dpy, w, &a) && a.width > 1) {
            int small = a.width <= 64 && a.height <= 64;
            enum kind is = small ? TRAY_ICON : is_dialog(w) ? DIALOG : PROGRAM_WINDOW;
            if (is == want) return w;
        }
    }
    Window root, parent, *kids = NULL;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy, w, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = find(kids[i], name, want, depth + 1);
        if (kids) XFree(kids);
    }
    return found;
}

/* A shown pop-up menu among the top-level windows, of the class `cls`. Menus have no title, and
 * Qt marks a tray icon's menu as a normal window: it is the window that bypasses the window
 * manager (override-redirect) and is no tooltip. */
static int menu_shown(Window root, const char* cls) {
    Atom type_atom = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
    Atom tooltip = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
    Window r, parent, *kids = NULL;
    unsigned n = 0;
    int shown = 0;
    if (!XQueryTree(dpy, root, &r, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !shown; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable || !a.override_redirect) continue;
        XClassHint hint;
        if (!XGetClassHint(dpy, kids[i], &hint)) continue;
        int ours = hint.res_class && strcmp(hint.res_class, cls) == 0;
        XFree(hint.res_name);
        XFree(hint.res_class);
        if (!ours) continue;
        shown = 1;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = NULL;
        if (XGetWindowProperty(dpy, kids[i], type_atom, 0, 16, False, XA_ATOM, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            for (unsigned long k = 0; k < count; ++k)
                if (((Atom*)data)[k] == tooltip) shown = 0;
            XFree(data);
        }
    }
    if (kids) XFree(kids);
    return shown;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: x11_probe state|close|tray|image|dialog|class|menu NAME\n");
        return 2;
    }
    dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "no display\n");
        return 2;
    }
    Window root = DefaultRootWindow(dpy);
    if (strcmp(argv[1], "state") == 0) {
        Window w = find(root, argv[2], PROGRAM_WINDOW, 0);
        XWindowAttributes a;
        if (!w || !XGetWindowAttributes(dpy, w, &a)) puts("none");
        else puts(a.map_state == IsViewable ? "viewable" : "hidden");
        return 0;
    }
    if (strcmp(argv[1], "close") == 0) {
        Window w = find(root, argv[2], PROGRAM_WINDOW, 0);
        if (!w) return 1;
        XEvent ev;
        memset(&ev, 0, sizeof ev);
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, w, False, NoEventMask, &ev);
        /* Synced, not just flushed: once a client hangs up, the X server drops the requests it has
         * not read yet, and a busy server is often that far behind. */
        XSync(dpy, False);
        return 0;
    }
    if (strcmp(argv[1], "tray") == 0) {
        Window w = find(root, argv[2], TRAY_ICON, 0), child;
        XWindowAttributes a;
        int x, y;
        if (!w || !XGetWindowAttributes(dpy, w, &a)) return 1;
        XTranslateCoordinates(dpy, w, root, a.width / 2, a.height / 2, &x, &y, &child);
        printf("%d %d\n", x, y);
        return 0;
    }
    if (strcmp(argv[1], "image") == 0) {
        Window w = find(root, argv[2], TRAY_ICON, 0);
        XWindowAttributes a;
        if (!w || !XGetWindowAttributes(dpy, w, &a)) return 1;
        XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!img) return 1;
        unsigned long long h = 1469598103934665603ULL; /* FNV-1a over the pixels */
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                unsigned long px = XGetPixel(img, x, y);
                for (int b = 0; b < 4; ++b) h = (h ^ ((px >> (8 * b)) & 0xff)) * 1099511628211ULL;
            }
        XDestroyImage(img);
        printf("%016llx\n", h);
        return 0;
    }
    if (strcmp(argv[1], "dialog") == 0) {
        Window w = find(root, argv[2], DIALOG, 0), focus;
        int revert;
        XWindowAttributes a;
        if (!w || !XGetWindowAttributes(dpy, w, &a)) puts("none");
        else if (a.map_state != IsViewable) puts("hidden");
        else {
            XGetInputFocus(dpy, &focus, &revert);
            puts(focus == w ? "focused" : "viewable");
        }
        return 0;
    }
    if (strcmp(argv[1], "menu") == 0) {
        puts(menu_shown(root, argv[2]) ? "viewable" : "none");
        return 0;
    }
    if (strcmp(argv[1], "class") == 0) {
        want_class = 1;
        Window w = find(root, argv[2], PROGRAM_WINDOW, 0);
        XClassHint hint;
        if (!w || !XGetClassHint(dpy, w, &hint)) return 1;
        printf("%s\n%s\n", hint.res_name, hint.res_class);
        XFree(hint.res_name);
        XFree(hint.res_class);
        return 0;
    }
    return 2;
}
