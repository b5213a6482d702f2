# bash completion for nlapi: objects, verbs, options, VRF names, interface
# names (of the VRF the line names), properties of `set`, group names and
# report files. The objects and verbs come from the tool itself (`nlapi
# help`), so objects added later complete without a change here.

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

# The name a word abbreviates among the names given, as the tool reads it:
# itself, the one name it begins, or ip's own object where several fit.
_nlapi_resolve()
{
    local word=$1 name fits=() preferred=
    shift
    for name in "$@"; do
        [ "$name" = "$word" ] && { echo "$word"; return; }
        if [[ $name == "$word"* ]]; then
            fits+=("$name")
            case $name in addr | link | neigh) preferred=$name ;; esac
        fi
    done
    if [ ${#fits[@]} -eq 1 ]; then
        echo "${fits[0]}"
    elif [ -n "$preferred" ]; then
        echo "$preferred"
    else
        echo "$word"
    fi
}

_nlapi_vrfs()
{
    local entry
    echo 1
    for entry in /var/run/netns/*; do
        [ -f "$entry" ] && printf '%s\n' "${entry##*/}"
    done
}

# The interface names of a VRF, as the tool lists them.
_nlapi_ifnames()
{
    "$1" -b link show --vrf "$2" 2>/dev/null | awk '{sub(/@[^@]*$/, "", $1); print $1}'
}

_nlapi_groups()
{
    echo default
    [ -r /etc/iproute2/group ] && sed -n 's/^[[:space:]]*\(0x[0-9a-fA-F]*\|[0-9]*\)[[:space:]]\+\([^[:space:]#]*\).*/\2/p' \
        /etc/iproute2/group
}

_nlapi_properties="mtu up down group address mac alias"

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
    # The object, the verb and the arguments: the words that are not options or option values.
    local i word object= verb= verbs= skip=0 vrf=1 parent_vrf= args=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [ $skip -eq 1 ]; then
            skip=0
            continue
        fi
        case $word in
        --vrf) skip=1; vrf=${COMP_WORDS[i + 1]} ;;
        --parent-vrf) skip=1; parent_vrf=${COMP_WORDS[i + 1]} ;;
        --to) skip=1 ;;
        --vrf=*) vrf=${word#--vrf=} ;;
        -*) ;;
        *)
            if [ -z "$object" ]; then
                object=$(_nlapi_resolve "$word" $(_nlapi_objects "$tool") help)
                [ "$object" != help ] && verbs=$(_nlapi_verbs "$tool" "$object")
            elif [ -z "$verb" ] && [ -n "$verbs" ]; then
                verb=$(_nlapi_resolve "$word" $verbs help)
            else
                args+=("$word")
            fi
            ;;
        esac
    done
    case $object in show | set | move) verb=$object object=link ;; esac

    local words=
    if [[ $cur == -* ]]; then
        words="-j --json -s --stats -b --brief -4 -6 --vrf --vrf= -h --help --version"
        case $object/$verb in
        neigh/* ) words+=" --all" ;;
        link/move) words+=" --to" ;;
        vlan/add) words+=" --parent-vrf" ;;
        esac
    elif [ -z "$object" ]; then
        words="$(_nlapi_objects "$tool") help"
    elif [ "$object" = help ]; then
        [ ${#args[@]} -eq 0 ] && [ -z "$verb" ] && words=$(_nlapi_objects "$tool")
    elif [ "$object" = monitor ]; then
        # Any number of event kinds.
        words="link addr neigh vrf"
        [ ${#args[@]} -eq 0 ] && words+=" help"
    elif [ -z "$verb" ] && [ -n "$verbs" ]; then
        words="$verbs help"
    elif [ "$prev" = dev ]; then
        words=$(_nlapi_ifnames "$tool" "$vrf")
    elif [ "$object/$verb" = qos/report ]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
        return 0
    elif [ "$object/$verb" = link/set ] && [ ${#args[@]} -ge 1 ]; then
        case $prev in
        group) words=$(_nlapi_groups) ;;
        mtu | address | mac | alias) ;;
        *) words=$_nlapi_properties ;;
        esac
    elif [ ${#args[@]} -eq 0 ]; then
        # The first argument of the verbs that take an interface first.
        case $object/$verb in
        link/show | link/set | link/del | link/move | addr/* | neigh/show | ntable/ | qos/show | qos/get | \
            ifindex/ | l2tp/ | wg/show)
            words=$(_nlapi_ifnames "$tool" "$vrf")
            ;;
        vlan/add) words=$(_nlapi_ifnames "$tool" "${parent_vrf:-$vrf}") ;;
        esac
    elif [ "$object/$verb" = neigh/del ] && [ ${#args[@]} -eq 1 ]; then
        words=$(_nlapi_ifnames "$tool" "$vrf")
    fi
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    return 0
}

complete -F _nlapi nlapi
