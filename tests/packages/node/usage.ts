// Compiled with tsc --noEmit --strict against the installed package's
// declarations: what a TypeScript user writes must type-check, and each
// line marked @ts-expect-error must be refused, or tsc fails on the mark.
import * as pmkclock from 'pmkclock';
import { ACTIONS, abort, lastError, libraryPath, schedule, status } from 'pmkclock';
import type { Action, Status } from 'pmkclock';

const armed: Status = schedule('lock', 600);
const action: Action | null = armed.action;
const pending: boolean = status().pending;
const left: number = status().remaining_s;
const platform: string | null = status().platform;
const mechanism: string = status().mechanism;
const message: string = lastError();
const loadedFrom: string = libraryPath;
const first: Action = ACTIONS[0];
const nothing: void = abort();
const viaNamespace: Status = pmkclock.schedule('restart', 60);

// @ts-expect-error a word that is no action
schedule('nap', 600);
// @ts-expect-error the delay is a number, not a text
schedule('lock', '600');
// @ts-expect-error the status is read-only
armed.pending = false;
// @ts-expect-error so is the list of actions
ACTIONS.push('nap');
// @ts-expect-error abort gives nothing back
const aborted: boolean = abort();

export { action, pending, left, platform, mechanism, message, loadedFrom, first, nothing, viaNamespace, aborted };
