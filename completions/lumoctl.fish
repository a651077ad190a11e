# fish completion for lumoctl: commands, options and the alarm ids that
# `lumoctl list --json` gives.

function __lumoctl_ids
    # A quote inside a JSON string is escaped, so no name can fake an `"id":N`.
    lumoctl list --json 2>/dev/null | string match -ar '"id":[0-9]+' | string replace '"id":' ''
end

set -l commands list next add edit rm on off check-cron help
complete -c lumoctl -f

complete -c lumoctl -n "not __fish_seen_subcommand_from $commands" -a list -d 'all alarms in list order'
complete -c lumoctl -n "not __fish_seen_subcommand_from $commands" -a next -d 'the soonest ring'
complete -c lumoctl -n "not __fish_seen_subcommand_from $commands" -a add -d 'create an alarm'
complete -c lumoctl -n "not __fish_seen_subcommand_from $commands" -a edit -d 'change the given fields of an alarm'
complete -c lumoctl -n "not __fish_seen_subcommand_from $commands" -a rm -d 'delete alarms'
complete -c lumoctl -n "not __fish_seen_subcommand_from $commands" -a on -d 'switch alarms on'
complete -c lumoctl -n "not __fish_seen_subcommand_from $commands" -a off -d 'switch alarms off'
complete -c lumoctl -n "not __fish_seen_subcommand_from $commands" -a check-cron -d 'check a cron expression'
complete -c lumoctl -n "not __fish_seen_subcommand_from $commands" -a help -d 'show the usage'

complete -c lumoctl -l url -x -d 'act on the lumo host at URL'
complete -c lumoctl -l password-file -r -F -d "read the host's API password from FILE"
complete -c lumoctl -s h -l help -d 'show the usage'
complete -c lumoctl -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'show the version'

complete -c lumoctl -n "__fish_seen_subcommand_from list next add edit on off" -l json -d "print the API's JSON"
complete -c lumoctl -n "__fish_seen_subcommand_from add edit" -s d -l description -x -d 'the description'
complete -c lumoctl -n "__fish_seen_subcommand_from add edit" -s s -l sound -r -F -d 'default or a sound file'
complete -c lumoctl -n "__fish_seen_subcommand_from add" -l off -d 'create it switched off'
complete -c lumoctl -n "__fish_seen_subcommand_from edit" -l when -x -d 'the new time or cron expression'
complete -c lumoctl -n "__fish_seen_subcommand_from edit" -l name -x -d 'the new name'
complete -c lumoctl -n "__fish_seen_subcommand_from edit rm on off" -a "(__lumoctl_ids)" -d 'alarm id'
complete -c lumoctl -n "__fish_seen_subcommand_from help" -a "$commands"
