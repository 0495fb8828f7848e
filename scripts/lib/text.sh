# Checks of text that programs and files of the suite take; sourced, not run.
#   text_is_plain TEXT   succeeds when TEXT is UTF-8 without control
#                        characters (C0, DEL, C1): the only paths the
#                        programs take, the only text a desktop entry's line
#                        or the folder engine's mapping holds

text_is_plain() {
  printf '%s' "$1" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 &&
    [ "$(printf '%s' "$1" | LC_ALL=C tr -d '\000-\037\177' | wc -c)" = "$(printf '%s' "$1" | wc -c)" ] &&
    ! printf '%s' "$1" | LC_ALL=C grep -q "$(printf '\302[\200-\237]')"
}
