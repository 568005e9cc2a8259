# Sourced with a build folder: the Windows build's own Wine prefix (<build>/wineprefix),
# made when missing. Nothing of the user's ~/.wine is read or changed, no menu entries
# or file associations are made, no Mono or Gecko install is offered, no window opens.
#   source scripts/wine-env.sh <build dir>
_velmora_build="$(cd "${1:?a build folder}" && pwd)" || return 1
export WINEPREFIX="$_velmora_build/wineprefix"
unset _velmora_build
export WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi
