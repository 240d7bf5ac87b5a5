# bash completion for pagesentry-check(1)                    -*- shell-script -*-
# Options, their values where they are a fixed set, and files and folders for targets.

_pagesentry_check()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --list | -f | --file | --report | --cacert | -o | --output | --resume)
            _filedir
            return
            ;;
        --color)
            COMPREPLY=($(compgen -W 'auto always never' -- "$cur"))
            return
            ;;
        --skip)
            # A comma-separated list: complete the item after the last comma.
            local done=${cur%"${cur##*,}"}
            COMPREPLY=($(compgen -P "$done" -W 'wkMailStorm wkDriveAccess wkTelnetLink
                wkFtpLink wkNewsStorm wkEndlessWindows wkMovingWindow wkFlashingBackground
                wkEndlessAlert wkEndlessWrite wkDisplayHole wkActiveXUse
                wkExternalJavaScript wkExternalVBScript wkVBScriptUse wkIframeUse
                wkMetaRefresh wkSecurityHole wkConConCrash' -- "${cur##*,}"))
            return
            ;;
        --timeout | --max-time | -j | --threads | --jobs | --per-host | --max-redirs | -g | --glob | \
            --max-filesize | --max-depth)
            return
            ;;
    esac
    $split && return

    # After "--" every word is a target.
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir
            return
        fi
    done

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-f --file --list -0 --null --follow --binary --warc --json
            --raw --cdxj --explain --only-findings -l --files-with-matches -c --count --skip --color
            -q --quiet --stats --report -o --output
            --resume --exit-zero
            --timeout --max-time --as-plain -j --threads --jobs --per-host -L --location
            --max-redirs --cacert --insecure -4 --ipv4 -6 --ipv6 --hash --print-targets -z
            --decompress -g --glob --max-filesize --max-depth -V --version -h --help' -- "$cur"))
        return
    fi
    _filedir
} &&
    complete -F _pagesentry_check pagesentry-check

# ex: filetype=sh
