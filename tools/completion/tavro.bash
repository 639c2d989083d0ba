# Bash completion for the Tavro command-line tools. A tool's options, what
# each option takes (FILE, a list of choices, a value, nothing) and its
# subcommands are read from the tool's own --help, so the completion follows
# the tool without a list of its own. Installed under each tool's name in
# bash-completion's completions folder (loaded on first use).

# The help of the tool, or of its subcommand.
_tavro_help()
{
    "$@" --help 2>/dev/null
}

_tavro()
{
    local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--name=value": bash splits it into "--name", "=" and "value".
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    COMPREPLY=()

    local help subcommands word subcommand=""
    help=$(_tavro_help "$tool") || return 0
    subcommands=$(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p' <<<"$help")
    local -i position=0 # of the word being completed among the positional arguments
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        if [[ -z $subcommand && -n $subcommands && " ${subcommands//$'\n'/ } " == *" $word "* ]]; then
            subcommand=$word
            help=$(_tavro_help "$tool" "$subcommand")
        elif [[ $word != -* && -n $subcommand ]]; then
            position+=1
        fi
    done

    # The value of the option before the cursor.
    if [[ $prev == --* ]]; then
        local line type
        line=$(grep -m1 -E -- "^  (-[a-zA-Z],)?${prev}( |\$)" <<<"$help")
        type=${line#*"$prev"}
        type=${type# }
        type=${type%% *}
        case $type in
        FILE* | DIR*)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return 0
            ;;
        *:\{*\}*)
            local choices=${type#*:\{}
            choices=${choices%%\}*}
            COMPREPLY=($(compgen -W "${choices//,/ }" -- "$cur"))
            return 0
            ;;
        "") ;;         # a flag: what follows is completed as usual
        *) return 0 ;; # a value to type
        esac
    fi

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(grep -oE -- '^  (-[a-zA-Z],)?--[a-z0-9-]+' <<<"$help" | sed 's/.*[ ,]//')" -- "$cur"))
    elif [[ -n $subcommands && -z $subcommand ]]; then
        COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    elif [[ $(sed -n '/^Positionals:/,/^$/p' <<<"$help" | sed -n "$((position + 2))p") =~ :\{([^}]*)\} ]]; then
        local choices=${BASH_REMATCH[1]}
        COMPREPLY=($(compgen -W "${choices//,/ }" -- "$cur"))
    else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
    return 0
}

complete -F _tavro tavro-render tavro-devctl tavro-devices tavro-filterinfo tavro-make-filters tavro-headless \
    tavro-import
