# bash completion for nlapi: objects, verbs, options and VRF names.
# The objects and verbs come from the tool itself (`nlapi help`), so objects
# added later complete without a change here.

_nlapi_objects()
{
    local help
    help=$("$1" help 2>/dev/null)
    sed -n '/^OBJECTS:/,/^$/{s/^  \([a-z0-9_-]*\) .*/\1/p}' <<<"$help"
    sed -n 's/^Short forms://p' <<<"$help" | tr ';' '\n' | sed -n 's/^ *\([a-z0-9_-]*\) =.*/\1/p'
}

_nlapi_verbs()
{
    "$1" help "$2" 2>/dev/null | sed -n "s/^  nlapi \[OPTIONS\] $2 \([a-z][a-z0-9_-]*\).*/\1/p" | sort -u
}

_nlapi_vrfs()
{
    local entry
    echo 1
    for entry in /var/run/netns/*; do
        [ -f "$entry" ] && printf '%s\n' "${entry##*/}"
    done
}

_nlapi()
{
    local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
    --vrf | --to | --parent-vrf)
        mapfile -t COMPREPLY < <(compgen -W "$(_nlapi_vrfs)" -- "$cur")
        return 0
        ;;
    esac
    if [[ $cur == --vrf=* ]]; then
        mapfile -t COMPREPLY < <(compgen -P --vrf= -W "$(_nlapi_vrfs)" -- "${cur#--vrf=}")
        return 0
    fi
    # The object and the verb: the first two words that are not options or option values.
    local i word object= verb= skip=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [ $skip -eq 1 ]; then
            skip=0
            continue
        fi
        case $word in
        --vrf | --to | --parent-vrf) skip=1 ;;
        -*) ;;
        *)
            if [ -z "$object" ]; then
                object=$word
            elif [ -z "$verb" ]; then
                verb=$word
            fi
            ;;
        esac
    done
    local words
    if [[ $cur == -* ]]; then
        words="-j --json -s --stats -b --brief --vrf --vrf= -h --help"
        case $object in
        neigh | zones) words+=" --all" ;;
        link | move) words+=" --to" ;;
        vlan) words+=" --parent-vrf" ;;
        esac
    elif [ -z "$object" ]; then
        words="$(_nlapi_objects "$tool") help"
    elif [ -z "$verb" ] && [ "$object" = help ]; then
        words=$(_nlapi_objects "$tool")
    elif [ "$object" = monitor ]; then
        # Any number of event kinds.
        words="link addr neigh vrf"
        [ -z "$verb" ] && words+=" help"
    elif [ -z "$verb" ]; then
        words="$(_nlapi_verbs "$tool" "$object")"
        [ -n "$words" ] && words+=" help"
    fi
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    return 0
}

complete -F _nlapi nlapi
