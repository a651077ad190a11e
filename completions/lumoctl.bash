# bash completion for lumoctl: commands, options and, where an alarm id goes,
# the ids that `lumoctl list --json` gives.

_lumoctl_ids() {
  # Every `"id":N` of the listing: a quote inside a JSON string is escaped, so
  # no name or description can fake one.
  local json id
  json=$(lumoctl "$@" list --json 2>/dev/null) || return
  while [[ $json =~ \"id\":([0-9]+) ]]; do
    id=${BASH_REMATCH[1]}
    printf '%s\n' "$id"
    json=${json#*"${BASH_REMATCH[0]}"}
  done
}

_lumoctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="list next add edit rm on off check-cron help"
  local i word cmd="" operands=0
  local -a host=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --url | --password-file)
        host+=("$word" "${COMP_WORDS[i + 1]}")
        ((i++))
        ;;
      -d | --description | -s | --sound | --when | --name) ((i++)) ;;
      -*) ;;
      *)
        if [[ -z $cmd ]]; then cmd=$word; else ((operands++)); fi
        ;;
    esac
  done

  case $prev in
    --password-file | -s | --sound)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --url | -d | --description | --when | --name) return ;;
  esac

  local opts="--help"
  case $cmd in
    "") opts="--url --password-file --help --version" ;;
    list | next | on | off) opts="--json --help" ;;
    add) opts="-d --description -s --sound --off --json --help" ;;
    edit) opts="--when --name -d --description -s --sound --json --help" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  case $cmd in
    "" | help) [[ -n $cmd && $operands -gt 0 ]] || COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    rm | on | off) COMPREPLY=($(compgen -W "$(_lumoctl_ids "${host[@]}")" -- "$cur")) ;;
    edit) ((operands > 0)) || COMPREPLY=($(compgen -W "$(_lumoctl_ids "${host[@]}")" -- "$cur")) ;;
  esac
}
complete -F _lumoctl lumoctl
