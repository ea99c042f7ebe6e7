# bash completion for pipeshard-shell: its options, and the names of files
# after --init=, --load= and --history=. Installed as
# share/bash-completion/completions/pipeshard-shell, where bash-completion
# finds it; or source it from ~/.bashrc. The shell's test holds its options
# to those that `pipeshard-shell --help` lists.

_pipeshard_shell() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local option=
  # bash breaks words at "=", so --init=FILE comes as --init, =, FILE;
  # without that break it comes whole.
  if [[ $cur == = ]]; then
    option=${COMP_WORDS[COMP_CWORD - 1]}
    cur=
  elif ((COMP_CWORD >= 2)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == = ]]; then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    cur=${cur#*=}
  elif ((COMP_CWORD >= 1)); then
    option=${COMP_WORDS[COMP_CWORD - 1]}  # --init FILE, as the shell takes it too.
  fi
  case $option in
    --init | --load | --history)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --timeout)
      COMPREPLY=($(compgen -W "none" -- "$cur"))
      return
      ;;
  esac
  # The shell takes no operand: only options are offered.
  local options="--empty --index --list --init= --load --load= -q --quiet --timeout= --stop-on-error
    --history= --no-history -h --help -V --version"
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
  # An option that takes a value goes on with it, not with a blank.
  if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
    compopt -o nospace 2>/dev/null
  fi
}
complete -F _pipeshard_shell pipeshard-shell
