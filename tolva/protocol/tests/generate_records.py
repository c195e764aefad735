#!/usr/bin/env python3
"""Random valid recorded traces and network-debug records for the round-trip test.

Each output line is a JSON object {"kind", "input", "expected"}: `input` is a valid text in a
shape the readers accept but never write (keys shuffled, optional members as null, enumerations
as one-key objects, records as arrays, whole floats as integers, unknown members), and `expected`
is the text the record writer must produce for it, written here independently from the record
tables below. Only the standard library is used.
"""

import argparse
import json
import random

# ---- record tables: (name, type, presence) in declaration order ----
# presence: req (always written), opt (written when present; null reads as absent),
# def (absent takes the default, always written), sparse (written only when not empty/false).
# types: str, u16, u32, u64, i64, f64, bool, json, ('list', T), ('map', T), ('nmap', T) (values
# may be null), ('rec', Name), ('enum', Name), ('step', version), 'effect', 'rule'.

RECORDS = {}
# How a record may be given as an array: 'all' (every member), 'prefix' (trailing defaults may be
# left off), None (objects only).
ARRAY = {}
DENY = set()


def record(name, fields, array='all', deny=False):
    RECORDS[name] = fields
    ARRAY[name] = array
    if deny:
        DENY.add(name)


ENUMS = {
    'StoppedBy': ['user_finish', 'cli_stop'],
    'KeyModifier': ['alt', 'ctrl', 'meta', 'shift'],
    'NavigationCauseV3': ['user_typed', 'link', 'form_submit', 'reload', 'history', 'script', 'browser'],
    'FillCommitV3': ['enter', 'suggestion', 'blur'],
    'DebugAction': ['performance', 'aggregate', 'duplicates', 'capabilities', 'activity', 'wait', 'pin', 'unpin',
                    'start', 'stop', 'status', 'requests', 'request', 'operations', 'operation', 'console',
                    'pages', 'export', 'rules', 'rule_add', 'rule_enable', 'rule_disable', 'rule_remove',
                    'replay'],
}

# Recorded traces.
record('TraceEntry', [('start_url', 'str', 'req')], 'prefix')
record('RecorderInfo', [('tolva', 'str', 'req'), ('vom', 'u32', 'req')], 'prefix')
record('PageRefV2', [('id', 'str', 'req'), ('url', 'str', 'req'), ('title', 'str', 'opt')], 'prefix')
record('TraceStateV3', [('id', 'str', 'req'), ('url', 'str', 'req'), ('title', 'str', 'opt'), ('body', 'str', 'req'),
                        ('truncated', 'bool', 'sparse')], 'prefix')
record('TraceV2', [('recorded_at', 'str', 'req'), ('started_at', 'str', 'opt'), ('purpose', 'str', 'opt'),
                   ('entry', ('rec', 'TraceEntry'), 'req'), ('pages', ('list', ('rec', 'PageRefV2')), 'req'),
                   ('steps', ('list', ('step', 2)), 'req')], None)
record('TraceV3', [('version', 'three', 'req'), ('purpose', 'str', 'opt'), ('started_at', 'str', 'opt'),
                   ('recorded_at', 'str', 'req'), ('stopped_by', ('enum', 'StoppedBy'), 'req'),
                   ('entry', ('rec', 'TraceEntry'), 'req'), ('recorder', ('rec', 'RecorderInfo'), 'req'),
                   ('states', ('list', ('rec', 'TraceStateV3')), 'req'), ('steps', ('list', ('step', 3)), 'req')],
       None, deny=True)
record('TargetDescriptorV2', [('role', 'str', 'opt'), ('name', 'str', 'opt'), ('tag', 'str', 'req'),
                              ('name_attr', 'str', 'opt'), ('placeholder', 'str', 'opt'),
                              ('nearby_label', 'str', 'opt')])
record('SelectedOptionV2', [('value', 'str', 'req'), ('label', 'str', 'opt')])
record('StepEffectV2', [('navigated_to', 'str', 'req')])
record('TargetDescriptorV3', [('ref', 'str', 'opt'), ('role', 'str', 'opt'), ('name', 'str', 'opt'),
                              ('ctx', 'str', 'opt'), ('unmatched', 'bool', 'sparse')], 'prefix')
record('SelectedOptionV3', [('value', 'str', 'req'), ('label', 'str', 'opt')], 'prefix')
record('StepResultV3', [('state', 'str', 'req')], 'prefix')

STEP_COMMON = {
    2: [('id', 'u32', 'req'), ('page', 'str', 'req'), ('effect', ('rec', 'StepEffectV2'), 'opt')],
    3: [('id', 'u32', 'req'), ('state', 'str', 'req'), ('result', ('rec', 'StepResultV3'), 'req')],
}
MODS = ('opt', ('list', ('enum', 'KeyModifier')))
STEP_OPS = {
    2: [('navigate', [('to', 'str', 'req')]),
        ('click', [('target', ('rec', 'TargetDescriptorV2'), 'req')]),
        ('hover', [('target', ('rec', 'TargetDescriptorV2'), 'req')]),
        ('fill', [('target', ('rec', 'TargetDescriptorV2'), 'req'), ('value', 'str', 'req'),
                  ('redacted', 'bool', 'opt')]),
        ('select', [('target', ('rec', 'TargetDescriptorV2'), 'req'),
                    ('selection', ('list', ('rec', 'SelectedOptionV2')), 'req')]),
        ('press', [('key', 'str', 'req'), ('modifiers', ('list', ('enum', 'KeyModifier')), 'opt'),
                   ('target', ('rec', 'TargetDescriptorV2'), 'opt')])],
    3: [('navigate', [('to', 'str', 'req'), ('cause', ('enum', 'NavigationCauseV3'), 'req')]),
        ('switch_tab', []),
        ('click', [('target', ('rec', 'TargetDescriptorV3'), 'req')]),
        ('hover', [('target', ('rec', 'TargetDescriptorV3'), 'req')]),
        ('fill', [('target', ('rec', 'TargetDescriptorV3'), 'req'), ('value', 'str', 'req'),
                  ('commit', ('enum', 'FillCommitV3'), 'req'), ('redacted', 'bool', 'sparse')]),
        ('select', [('target', ('rec', 'TargetDescriptorV3'), 'req'),
                    ('selection', ('list', ('rec', 'SelectedOptionV3')), 'sparse')]),
        ('press', [('key', 'str', 'req'), ('modifiers', ('list', ('enum', 'KeyModifier')), 'opt'),
                   ('target', ('rec', 'TargetDescriptorV3'), 'opt')]),
        ('scroll', [])],
}

# Network debug.
record('DebugJsonEdit', [('set', ('map', 'json'), 'opt'), ('remove', ('list', 'str'), 'opt'),
                         ('rename', ('map', 'str'), 'opt')], deny=True)
record('DebugRuleMatch', [('url', 'str', 'req'), ('method', 'str', 'opt'), ('resource_type', 'str', 'opt')],
       deny=True)
EFFECTS = [('block', []),
           ('modify', [('url', 'str', 'opt'), ('method', 'str', 'opt'), ('headers', ('nmap', 'str'), 'opt'),
                       ('body', 'str', 'opt'), ('json', ('rec', 'DebugJsonEdit'), 'opt')]),
           ('mock', [('status', 'u16', 'req'), ('body', 'str', 'req'), ('headers', ('map', 'str'), 'opt'),
                     ('delay_ms', 'u32', 'opt')])]
record('DebugRuleSpec', [('name', 'str', 'opt'), ('match', ('rec', 'DebugRuleMatch'), 'req'),
                         ('effect', 'effect', 'req'), ('times', 'u32', 'opt')])
record('DebugReplaySpec', [('key', 'str', 'req'), ('url', 'str', 'opt'), ('method', 'str', 'opt'),
                           ('headers', ('nmap', 'str'), 'opt'), ('body', 'str', 'opt')], deny=True)
record('DebugReplay', [('id', 'str', 'req'), ('key', 'str', 'req'), ('source_request_id', 'str', 'req'),
                       ('request_id', 'str', 'opt'), ('state', 'str', 'req'), ('error', 'str', 'opt')])
record('DebugParams', [('session_id', 'str', 'req'), ('action', ('enum', 'DebugAction'), 'req'),
                       ('tab_id', 'i64', 'opt'), ('run_id', 'str', 'opt'), ('id', 'str', 'opt'),
                       ('name', 'str', 'opt'), ('since', 'u64', 'opt'), ('limit', 'u32', 'opt'),
                       ('part', 'str', 'opt'), ('offset', 'u32', 'opt'), ('max_chars', 'u32', 'opt'),
                       ('pointer', 'str', 'opt'), ('rule', ('rec', 'DebugRuleSpec'), 'opt'),
                       ('replay', ('rec', 'DebugReplaySpec'), 'opt'), ('budget', 'u32', 'opt'),
                       ('slow_ms', 'u32', 'opt'), ('window_ms', 'u32', 'opt'),
                       ('include_controlled', 'bool', 'opt'), ('url', 'str', 'opt'), ('method', 'str', 'opt'),
                       ('resource_type', 'str', 'opt'), ('status', 'u16', 'opt'), ('state', 'str', 'opt'),
                       ('kind', 'str', 'opt'), ('fields', ('list', 'str'), 'opt'), ('wait_ms', 'u32', 'opt'),
                       ('command_id', 'str', 'opt')])
record('DebugBody', [('state', 'str', 'req'), ('reason', 'str', 'opt'), ('text', 'str', 'opt'),
                     ('chars', 'u64', 'opt'), ('offset', 'u64', 'opt'), ('next_offset', 'u64', 'opt'),
                     ('redacted', 'bool', 'opt'), ('replay_safe', 'bool', 'opt')])
record('DebugRequestIntegrity', [('url', 'str', 'req'), ('metadata', 'str', 'req'),
                                 ('response_headers', 'str', 'opt')])
record('DebugIntervention', [('rule_id', 'str', 'req'), ('type', 'str', 'req'), ('state', 'str', 'req'),
                             ('error', 'str', 'opt'), ('changes', ('list', 'str'), 'opt')])
record('DebugRequest', [('id', 'str', 'req'), ('run_id', 'str', 'req'), ('sequence', 'u64', 'req'),
                        ('started_at', 'f64', 'req'), ('finished_at', 'f64', 'opt'), ('method', 'str', 'req'),
                        ('url', 'str', 'req'), ('integrity', ('rec', 'DebugRequestIntegrity'), 'opt'),
                        ('state', 'str', 'req'), ('resource_type', 'str', 'opt'), ('frame_id', 'str', 'opt'),
                        ('loader_id', 'str', 'opt'), ('status', 'u32', 'opt'), ('error', 'str', 'opt'),
                        ('mime_type', 'str', 'opt'), ('duration_ms', 'f64', 'opt'),
                        ('transfer_bytes', 'f64', 'opt'), ('decoded_bytes', 'f64', 'opt'),
                        ('from_cache', 'bool', 'opt'), ('from_service_worker', 'bool', 'opt'),
                        ('redirect_from', 'str', 'opt'), ('initiator', 'str', 'opt'),
                        ('request_headers', ('map', 'str'), 'opt'), ('response_headers', ('map', 'str'), 'opt'),
                        ('timing', ('map', 'f64'), 'opt'), ('request_body', ('rec', 'DebugBody'), 'req'),
                        ('response_body', ('rec', 'DebugBody'), 'req'), ('truncated', 'bool', 'opt'),
                        ('intervention', ('rec', 'DebugIntervention'), 'opt'), ('replay_from', 'str', 'opt'),
                        ('replay_id', 'str', 'opt'), ('pinned', 'bool', 'opt')])
record('DebugActivity', [('state', 'str', 'req'), ('command_id', 'str', 'opt'), ('method', 'str', 'opt'),
                         ('started_at', 'u64', 'opt'), ('elapsed_ms', 'u64', 'opt'),
                         ('wait_complete', 'bool', 'opt'), ('wait_timed_out', 'bool', 'opt')])
record('DebugRun', [('id', 'str', 'req'), ('session_id', 'str', 'req'), ('tab_id', 'i64', 'req'),
                    ('name', 'str', 'req'), ('url', 'str', 'req'), ('started_at', 'f64', 'req'),
                    ('stopped_at', 'f64', 'opt'), ('state', 'str', 'req'), ('stop_reason', 'str', 'opt'),
                    ('requests', 'u64', 'req'), ('operations', 'u64', 'req'), ('errors', 'u64', 'req'),
                    ('dropped_requests', 'u64', 'req'), ('dropped_operations', 'u64', 'req'),
                    ('dropped_console', 'u64', 'req'), ('coverage', ('list', 'str'), 'req'),
                    ('next_since', 'u64', 'req'), ('active_rules', 'u32', 'opt'), ('saved_at', 'f64', 'opt'),
                    ('storage_error', 'str', 'opt'), ('storage', 'json', 'opt'),
                    ('environment', ('map', 'str'), 'opt')])
record('DebugField', [('key', 'str', 'req'), ('name', 'str', 'opt'), ('label', 'str', 'req'),
                      ('value', 'str', 'opt'), ('state', 'str', 'req')])
record('DebugPage', [('at', 'f64', 'req'), ('state', 'str', 'req'), ('url', 'str', 'opt'), ('title', 'str', 'opt'),
                     ('text', 'str', 'opt'), ('truncated', 'bool', 'opt'),
                     ('fields', ('list', ('rec', 'DebugField')), 'opt'), ('fields_partial', 'bool', 'opt'),
                     ('navigation', 'str', 'opt')])
record('DebugConsole', [('id', 'str', 'req'), ('at', 'f64', 'req'), ('level', 'str', 'req'), ('text', 'str', 'req'),
                        ('count', 'u64', 'req'), ('last_at', 'f64', 'req'), ('stack', 'str', 'opt'),
                        ('source', 'str', 'opt'), ('source_url', 'str', 'opt'), ('relation', 'str', 'opt')])
record('DebugOperation', [('id', 'str', 'req'), ('run_id', 'str', 'req'), ('sequence', 'u64', 'req'),
                          ('method', 'str', 'req'), ('target', 'str', 'opt'), ('source', 'str', 'opt'),
                          ('started_at', 'f64', 'req'), ('finished_at', 'f64', 'opt'),
                          ('window_end', 'f64', 'opt'), ('state', 'str', 'req'), ('error', 'str', 'opt'),
                          ('before', ('rec', 'DebugPage'), 'opt'), ('after', ('rec', 'DebugPage'), 'opt'),
                          ('observations', ('list', ('rec', 'DebugPage')), 'opt'),
                          ('observation_end', 'f64', 'opt'), ('observation_limited', 'bool', 'opt'),
                          ('request_ids', ('list', 'str'), 'req'), ('console_ids', ('list', 'str'), 'req'),
                          ('truncated', 'bool', 'req')])
record('DebugValue', [('state', 'str', 'req'), ('value', 'str', 'opt'), ('source', 'str', 'opt'),
                      ('at', 'f64', 'opt')])
record('DebugFieldTrace', [('key', 'str', 'req'), ('label', 'str', 'req'), ('before', ('rec', 'DebugValue'), 'req'),
                           ('input', ('rec', 'DebugValue'), 'req'),
                           ('submitted', ('list', ('rec', 'DebugValue')), 'req'),
                           ('response', ('list', ('rec', 'DebugValue')), 'req'),
                           ('later', ('rec', 'DebugValue'), 'req')])
record('DebugPayload', [('request_id', 'str', 'req'), ('part', 'str', 'req'), ('path', 'str', 'req'),
                        ('value', 'str', 'req'), ('truncated', 'bool', 'opt')])
record('DebugRequestLink', [('request_id', 'str', 'req'), ('relation', 'str', 'req')])
record('DebugTextChanges', [('added', ('list', 'str'), 'req'), ('removed', ('list', 'str'), 'req'),
                            ('truncated', 'bool', 'req')])
record('DebugEvidence', [('fields', ('list', ('rec', 'DebugFieldTrace')), 'req'),
                         ('payloads', ('list', ('rec', 'DebugPayload')), 'req'),
                         ('links', ('list', ('rec', 'DebugRequestLink')), 'req'), ('gaps', ('list', 'str'), 'req'),
                         ('changes', ('rec', 'DebugTextChanges'), 'req'),
                         ('observations', ('list', ('rec', 'DebugPage')), 'req')])
record('DebugDuplicate', [('id', 'str', 'req'), ('method', 'str', 'req'), ('url', 'str', 'req'),
                          ('count', 'u64', 'req'), ('extra_requests', 'u64', 'req'), ('started_at', 'f64', 'req'),
                          ('ended_at', 'f64', 'req'), ('overlap_count', 'u64', 'req'),
                          ('possible_retry', 'bool', 'req'), ('request_ids', ('list', 'str'), 'req'),
                          ('operation_ids', ('list', 'str'), 'req'), ('refs_truncated', 'bool', 'req')])
record('DebugMetric', [('value', 'f64', 'opt'), ('state', 'str', 'req'), ('reasons', ('list', 'str'), 'req')])
record('DebugVisibility', [('at', 'f64', 'req'), ('state', 'str', 'req')])
record('DebugLongTask', [('at', 'f64', 'req'), ('duration_ms', 'f64', 'req')])
record('DebugPerformance', [('id', 'str', 'req'), ('document_key', 'str', 'req'), ('sequence', 'u64', 'req'),
                            ('time_origin', 'f64', 'req'), ('started_at', 'f64', 'req'),
                            ('observed_at', 'f64', 'req'), ('url', 'str', 'req'), ('navigation', 'str', 'req'),
                            ('state', 'str', 'req'), ('early', 'bool', 'req'), ('scope', 'str', 'req'),
                            ('visibility', ('list', ('rec', 'DebugVisibility')), 'req'),
                            ('visibility_truncated', 'bool', 'req'),
                            ('metrics', ('map', ('rec', 'DebugMetric')), 'req'),
                            ('long_tasks', ('list', ('rec', 'DebugLongTask')), 'req'),
                            ('long_tasks_truncated', 'bool', 'req'), ('coverage', ('list', 'str'), 'req')])
record('DebugDurationStats', [(n, 'f64', 'req') for n in ('min', 'mean', 'p50', 'p95', 'max', 'total')])
record('DebugEndpoint', [('id', 'str', 'req'), ('method', 'str', 'req'), ('endpoint', 'str', 'req'),
                         ('count', 'u64', 'req'), ('failed', 'u64', 'req'), ('http_errors', 'u64', 'req'),
                         ('pending', 'u64', 'req'), ('interrupted', 'u64', 'req'),
                         ('statuses', ('map', 'u64'), 'req'), ('slow', 'u64', 'req'),
                         ('timing_samples', 'u64', 'req'), ('duration_ms', ('rec', 'DebugDurationStats'), 'opt'),
                         ('transfer_bytes', 'f64', 'req'), ('transfer_samples', 'u64', 'req'),
                         ('cached', 'u64', 'req'), ('service_worker', 'u64', 'req'), ('controlled', 'u64', 'req'),
                         ('replayed', 'u64', 'req'), ('request_ids', ('list', 'str'), 'req'),
                         ('refs_truncated', 'bool', 'req')])
record('DebugAnalysis', [('retained', 'u64', 'req'), ('matched', 'u64', 'req'), ('included', 'u64', 'req'),
                         ('excluded_controlled', 'u64', 'req'), ('uncomparable', 'u64', 'req'),
                         ('groups', 'u64', 'req'), ('suspected_extra_requests', 'u64', 'req'),
                         ('window_ms', 'u32', 'req'), ('slow_ms', 'u32', 'req'), ('coverage', ('list', 'str'), 'req'),
                         ('semantics', 'str', 'req')])
RULE_OWN = [('id', 'str', 'req'), ('state', 'str', 'req'), ('hits', 'u32', 'req'), ('failures', 'u32', 'req'),
            ('created_at', 'f64', 'req'), ('last_error', 'str', 'opt')]
record('DebugRecording', [('version', 'u32', 'req'), ('saved_at', 'f64', 'req'), ('run', ('rec', 'DebugRun'), 'req'),
                          ('requests', ('list', ('rec', 'DebugRequest')), 'req'),
                          ('operations', ('list', ('rec', 'DebugOperation')), 'req'),
                          ('console', ('list', ('rec', 'DebugConsole')), 'req'),
                          ('pages', ('list', ('rec', 'DebugPage')), 'req'), ('rules', ('list', 'rule'), 'opt'),
                          ('replays', ('list', ('rec', 'DebugReplay')), 'opt'),
                          ('performance', ('list', ('rec', 'DebugPerformance')), 'opt')])
record('DebugResult', [('aggregates', ('list', ('rec', 'DebugEndpoint')), 'opt'),
                       ('duplicates', ('list', ('rec', 'DebugDuplicate')), 'opt'),
                       ('analysis', ('rec', 'DebugAnalysis'), 'opt'), ('session_id', 'str', 'req'),
                       ('run', ('rec', 'DebugRun'), 'opt'), ('runs', ('list', ('rec', 'DebugRun')), 'opt'),
                       ('requests', ('list', ('rec', 'DebugRequest')), 'opt'),
                       ('request', ('rec', 'DebugRequest'), 'opt'),
                       ('operations', ('list', ('rec', 'DebugOperation')), 'opt'),
                       ('operation', ('rec', 'DebugOperation'), 'opt'),
                       ('console', ('list', ('rec', 'DebugConsole')), 'opt'),
                       ('pages', ('list', ('rec', 'DebugPage')), 'opt'),
                       ('recording', ('rec', 'DebugRecording'), 'opt'), ('evidence', ('rec', 'DebugEvidence'), 'opt'),
                       ('rules', ('list', 'rule'), 'opt'), ('replays', ('list', ('rec', 'DebugReplay')), 'opt'),
                       ('performance', ('list', ('rec', 'DebugPerformance')), 'opt'),
                       ('replay', ('rec', 'DebugReplay'), 'opt'), ('next_since', 'u64', 'opt'),
                       ('next_offset', 'u64', 'opt'), ('truncated', 'bool', 'opt'), ('capabilities', 'json', 'opt'),
                       ('output', 'json', 'opt'), ('activity', ('rec', 'DebugActivity'), 'opt')])


class Gen:
    """Builds one random value as a pair: (canonical Python value, input Python value)."""

    def __init__(self, rng, depth_budget):
        self.r = rng
        self.depth = depth_budget
        self.in_step = False

    # -- scalars --
    def text(self):
        r = self.r
        pieces = ['https://example.org/a?b=1', 'Save', 'é', '日本語', '😀', '"quoted"', 'back\\slash', 'line\nbreak',
                  'tab\t', '\x01\x1f', '\x7f', ' ', '', 'user@example.com', '{"x":1}', '\u2028']
        return ''.join(r.choice(pieces) for _ in range(r.randint(0, 4)))

    def number(self, kind):
        r = self.r
        if kind == 'u16':
            return r.choice([0, 1, 200, 404, 65535])
        if kind == 'u32':
            return r.choice([0, 1, 3, 4096, 4294967295, r.randint(0, 4294967295)])
        if kind == 'u64':
            return r.choice([0, 7, 18446744073709551615, r.randint(0, 2 ** 64 - 1)])
        if kind == 'i64':
            return r.choice([0, -1, 42, -9223372036854775808, 9223372036854775807])
        raise ValueError(kind)

    def double(self):
        # Magnitudes where both writers lay digits out positionally.
        r = self.r
        whole = r.randint(-10 ** 12, 10 ** 12) if r.random() < 0.3 else r.randint(0, 10 ** 7)
        return whole / r.choice([1, 2, 4, 8, 10, 100, 1000])

    def generic(self, depth=0):
        r = self.r
        choice = r.randint(0, 7 if depth < 2 else 4)
        if choice == 0:
            return None
        if choice == 1:
            return r.random() < 0.5
        if choice == 2:
            return r.choice([0, -5, 2 ** 64 - 1, 123456789])
        if choice == 3:
            return self.double()
        if choice == 4:
            return self.text()
        if choice in (5, 6):
            return {self.text() or 'k': self.generic(depth + 1) for _ in range(r.randint(0, 3))}
        return [self.generic(depth + 1) for _ in range(r.randint(0, 3))]

    # -- values: each returns (canonical, input) --
    def value(self, t):
        r = self.r
        if t == 'str':
            s = self.text()
            return s, s
        if t == 'bool':
            b = r.random() < 0.5
            return b, b
        if t == 'three':
            return 3, 3
        if t in ('u16', 'u32', 'u64', 'i64'):
            n = self.number(t)
            return n, n
        if t == 'f64':
            d = self.double()
            if d == int(d) and r.random() < 0.5:
                return float(d), int(d)  # a whole number read as a float
            return d, d
        if t == 'json':
            g = self.generic()
            return sort_generic(g), g
        if t == 'effect':
            return self.effect()
        if t == 'rule':
            return self.rule()
        kind = t[0]
        if kind == 'list':
            n = r.randint(0, 3 if self.depth > 0 else 1)
            self.depth -= 1
            items = [self.value(t[1]) for _ in range(n)]
            self.depth += 1
            return [c for c, _ in items], [i for _, i in items]
        if kind in ('map', 'nmap'):
            keys = {self.text() or 'k' for _ in range(r.randint(0, 3))}
            canon, given = {}, {}
            for k in sorted(keys, key=lambda s: s.encode()):
                if kind == 'nmap' and r.random() < 0.3:
                    canon[k], given[k] = None, None
                else:
                    canon[k], given[k] = self.value(t[1])
            return canon, shuffled_dict(r, given)
        if kind == 'enum':
            word = r.choice(ENUMS[t[1]])
            if t[1] == 'DebugAction':
                return word, word
            roll = r.random()
            if roll < 0.2:
                return word, {word: None}
            if roll < 0.35 and self.in_step:
                return word, {word: {}}
            return word, word
        if kind == 'rec':
            return self.record(t[1])
        if kind == 'step':
            return self.step(t[1])
        raise ValueError(t)

    def fields(self, fields, allow_null=True):
        """Canonical members (ordered) and the given members of a set of fields."""
        canon, given = {}, {}
        for name, t, presence in fields:
            if presence == 'opt':
                roll = self.r.random()
                if roll < 0.35:
                    continue
                if roll < 0.5 and allow_null:
                    given[name] = None
                    continue
                c, given[name] = self.value(t)
                if c is not None:  # a generic value that is null counts as absent
                    canon[name] = c
            elif presence == 'def':
                if self.r.random() < 0.3:
                    canon[name] = ''
                    continue
                canon[name], given[name] = self.value(t)
            elif presence == 'sparse':
                if self.r.random() < 0.3:
                    continue  # absent: the default
                c, g = self.value(t)
                given[name] = g
                if c:
                    canon[name] = c
            else:
                canon[name], given[name] = self.value(t)
        return canon, given

    def record(self, name):
        r = self.r
        fields = RECORDS[name]
        canon, given = self.fields(fields)
        mode = ARRAY[name]
        if mode and r.random() < 0.25:
            return canon, self.as_array(fields, given, mode)
        if name not in DENY and r.random() < 0.3:
            given['zz_unknown_' + str(r.randint(0, 9))] = self.generic(1)
        return canon, shuffled_dict(r, given)

    def as_array(self, fields, given, mode):
        items = []
        for name, t, presence in fields:
            if name in given:
                items.append(given[name])
            elif presence == 'def':
                items.append('')
            elif presence == 'sparse':
                items.append([] if isinstance(t, tuple) else False)
            else:
                items.append(None)
        if mode == 'prefix':
            # Trailing members that hold their default may be left off.
            while items and fields[len(items) - 1][2] in ('opt', 'sparse') and items[-1] in (None, False, []):
                items.pop()
        return items

    def step(self, version):
        r = self.r
        op, own = r.choice(STEP_OPS[version])
        self.in_step = True
        common_c, common_g = self.fields(STEP_COMMON[version])
        own_c, own_g = self.fields(own)
        self.in_step = False
        canon = {'op': op}
        canon.update(common_c)
        canon.update(own_c)
        given = dict(common_g)
        given.update(own_g)
        given['op'] = op
        if r.random() < 0.3:
            given['zz_extra'] = self.generic(1)
        return canon, shuffled_dict(r, given)

    def effect(self):
        r = self.r
        tag, members = r.choice(EFFECTS)
        c, g = self.fields(members)
        canon = {'type': tag}
        canon.update(c)
        g['type'] = tag
        return canon, shuffled_dict(r, g)

    def rule(self):
        spec_c, spec_g = self.record_object('DebugRuleSpec')
        own_c, own_g = self.fields(RULE_OWN)
        canon = dict(spec_c)
        canon.update(own_c)
        given = dict(spec_g)
        given.update(own_g)
        return canon, shuffled_dict(self.r, given)

    def record_object(self, name):
        canon, given = self.fields(RECORDS[name])
        return canon, given


def shuffled_dict(rng, d):
    items = list(d.items())
    rng.shuffle(items)
    return dict(items)


def sort_generic(v):
    if isinstance(v, dict):
        return {k: sort_generic(v[k]) for k in sorted(v, key=lambda s: s.encode('utf-8', 'surrogatepass'))}
    if isinstance(v, list):
        return [sort_generic(e) for e in v]
    return v


def trace(gen, version):
    fields = RECORDS['TraceV2' if version == 2 else 'TraceV3']
    canon, given = gen.fields(fields)
    if version == 2 and gen.r.random() < 0.3:
        given['recorder'] = {'ignored': True}
    return canon, shuffled_dict(gen.r, given)


def dumps_input(rng, value):
    if rng.random() < 0.5:
        return json.dumps(value, ensure_ascii=rng.random() < 0.5)
    return json.dumps(value, indent=rng.choice([1, 2, 4]), ensure_ascii=False)


def pretty(value):
    return json.dumps(value, indent=2, ensure_ascii=False)


def compact_sorted(value):
    return json.dumps(sort_generic(value), separators=(',', ':'), ensure_ascii=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--count', type=int, default=40)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    out = []
    for i in range(args.count):
        gen = Gen(rng, depth_budget=2)
        for version in (2, 3):
            canon, given = trace(gen, version)
            out.append({'kind': 'trace', 'input': dumps_input(rng, given), 'expected': pretty(canon)})
        for kind in ('DebugResult', 'DebugRecording'):
            canon, given = gen.record(kind)
            out.append({'kind': kind, 'input': dumps_input(rng, given), 'expected': pretty(canon)})
        # Parameters go on the wire as generic values: keys sorted, compact.
        for kind in ('DebugParams', 'DebugRuleSpec', 'DebugReplaySpec'):
            canon, given = gen.record(kind)
            out.append({'kind': kind, 'input': dumps_input(rng, given), 'expected': compact_sorted(canon)})
    for line in out:
        print(json.dumps(line, ensure_ascii=False))


if __name__ == '__main__':
    main()
