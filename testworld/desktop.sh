#!/bin/bash
# testworld/desktop.sh DIR — the world's installed programs: desktop entries and
# their icons under DIR/share, a data folder as XDG_DATA_DIRS names them. Icons:
# a themed PNG, a themed SVG, a PNG by absolute path and one that is missing;
# an entry the menu hides and a VPN tool the picker leaves out.
set -eu
d=$1/share
mkdir -p "$d/applications" "$d/icons/hicolor/48x48/apps" "$d/icons/hicolor/scalable/apps" "$d/pixmaps"
# Image loaders find a file's type through the shared MIME database.
[[ -d /usr/share/mime ]] && ln -sfn /usr/share/mime "$d/mime"
cat >"$d/icons/hicolor/index.theme" <<'T'
[Icon Theme]
Name=Hicolor
Directories=48x48/apps,scalable/apps

[48x48/apps]
Size=48
Type=Fixed

[scalable/apps]
Size=48
MinSize=8
MaxSize=512
Type=Scalable
T
base64 -d >"$d/icons/hicolor/48x48/apps/tw-browser.png" <<'P'
iVBORw0KGgoAAAANSUhEUgAAADAAAAAwCAYAAABXAvmHAAAARElEQVR42u3PQREAAAQAMH0UV0kaKvi622MBFtk1n4WAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAwNUCkHsEae5wtWUAAAAASUVORK5CYII=
P
base64 -d >"$d/pixmaps/world-games.png" <<'P'
iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAYAAACqaXHeAAAAZElEQVR42u3QMREAAAgEIPOZ2HZvDk8GClCZzmclQIAAAQIECBAgQIAAAQIECBAgQIAAAQIECBAgQIAAAQIECBAgQIAAAQIECBAgQIAAAQIECBAgQIAAAQIECBAgQIAAAQIE3LcPwgLRo85w4gAAAABJRU5ErkJggg==
P
cat >"$d/icons/hicolor/scalable/apps/tw-chat.svg" <<'S'
<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48"><rect width="48" height="48" rx="10" fill="#4a8cff"/><path d="M12 14h24v14H22l-8 6v-6h-2z" fill="#fff"/></svg>
S
entry() {
    printf '[Desktop Entry]\nType=Application\n%s\n' "$2" >"$d/applications/$1.desktop"
}
entry tw-browser $'Name=World Browser\nName[ru]=Браузер мира\nExec=/opt/world-browser/world-browser %u\nIcon=tw-browser'
entry tw-chat $'Name=World Chat\nExec=env QT_SCALE_FACTOR=1 world-chat -- %u\nIcon=tw-chat'
entry tw-games $'Name=World Games\nExec="/opt/World Games/world-games" %U\nIcon='"$d/pixmaps/world-games.png"
entry tw-editor $'Name=World Editor\nExec=world-editor %F\nIcon=tw-editor-not-installed'
entry tw-helper $'Name=World Helper\nExec=world-helper\nNoDisplay=true'
entry tw-vpn $'Name=OpenVPN GUI\nExec=openvpn-gui'
