"""The app's controls by accessible name over AT-SPI, for the screen tests. Debian's python3
with python3-pyatspi; clicks and typing go through xdotool, as a user's would.

  atspi.py click NAME [ROLE] click the centre of the last showing control named NAME (of
                             that role, "text" for a field)
  atspi.py has NAME          exit 0 when a showing control is named NAME
  atspi.py enabled NAME      exit 0 when a showing control named NAME takes input
  atspi.py selected NAME     exit 0 when a showing control (a list row's cell) named NAME is
                             selected
  atspi.py count NAME ROLE   print how many showing controls of that role are named NAME
  atspi.py where NAME [ROLE] print the centre of the control on the screen as "X Y"
  atspi.py text NAME         print the text of a label named or described NAME
  atspi.py description NAME [ROLE]
                             print the description of the control named NAME (a list row's
                             second line)
  atspi.py names             print every showing control's role and name (diagnostics)
  atspi.py rows NAME         print the name of every row of the showing list named NAME, one
                             a line, scrolled into view or not
"""
import subprocess
import sys

import pyatspi


def app():
    for a in pyatspi.Registry.getDesktop(0):
        if a and a.name == "tessik":
            return a
    sys.exit("no tessik on the accessibility bus")


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def walk(node, depth=0):
    if depth > 40:
        return
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is None:
            continue
        yield child
        yield from walk(child, depth + 1)


def find(name, role=None):
    # The last match: overlays are added after the page under them. A label whose text changes
    # is found by its description.
    found = None
    for node in walk(app()):
        try:
            if ((node.name == name or node.description == name) and showing(node) and
                    (role is None or node.getRoleName() == role)):
                found = node
        except Exception:
            continue
    return found


def centre(node):
    ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return ext.x + ext.width // 2, ext.y + ext.height // 2


def window_of(node):
    while node.parent is not None and node.parent.getRoleName() != "application":
        node = node.parent
    return node


def scrolled_into_view(node, x, y):
    # A control past the window's lower (or upper) edge, in a page that scrolls, is brought into
    # view with the mouse wheel near that edge, as a user would, before it is clicked.
    w = window_of(node).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    for _ in range(40):
        if w.y + 4 <= y < w.y + w.height - 4:
            break
        down = y >= w.y + w.height - 4
        px = min(max(x, w.x + 4), w.x + w.width - 5)
        py = w.y + w.height - 12 if down else w.y + 60
        subprocess.run(["xdotool", "mousemove", str(px), str(py), "click", "5" if down else "4"],
                       check=True)
        x, y = centre(node)
    return x, y


def main(argv):
    cmd = argv[1]
    if cmd == "names":
        for node in walk(app()):
            if showing(node):
                print(f"{node.getRoleName()}: {node.name!r}")
        return 0
    if cmd == "rows":
        node = find(argv[2], "list")
        if node is None:
            print(f"no showing list named {argv[2]!r}", file=sys.stderr)
            return 1
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None and child.getRoleName() == "list item":
                print(child.name)
        return 0
    if cmd == "count":
        print(sum(1 for node in walk(app())
                  if showing(node) and node.name == argv[2] and node.getRoleName() == argv[3]))
        return 0
    node = find(argv[2], argv[3] if len(argv) > 3 else None)
    if cmd == "has":
        return 0 if node else 1
    if cmd == "selected":
        return 0 if node and node.getState().contains(pyatspi.STATE_SELECTED) else 1
    if cmd == "enabled":
        return 0 if node and node.getState().contains(pyatspi.STATE_ENABLED) else 1
    if node is None:
        print(f"no showing control named {argv[2]!r}", file=sys.stderr)
        return 1
    if cmd == "text":
        print(node.name)
        return 0
    if cmd == "description":
        print(node.description)
        return 0
    x, y = centre(node)
    if cmd == "click":
        x, y = scrolled_into_view(node, x, y)
    if cmd == "where":
        print(x, y)
        return 0
    if cmd == "click":
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)
        return 0
    sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
