# bash completion for pagesentry-report(1)                   -*- shell-script -*-
# Options, and files for the scans and the HTML page.

_pagesentry_report()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --html)
            _filedir
            return
            ;;
        --top)
            return
            ;;
    esac
    $split && return

    # After "--" every word is a scan.
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir
            return
        fi
    done

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--html --markdown --top --diff -V --version -h --help' \
            -- "$cur"))
        return
    fi
    _filedir
} &&
    complete -F _pagesentry_report pagesentry-report

# ex: filetype=sh
