import type { JSX } from 'preact';
import { TEXTS } from '../logic/platform';
import { errorHint } from '../logic/format';
import { useEffect } from 'preact/hooks';
import type { Resolution } from '../types';
import { Button, Card, Pill, Row, type Tone } from '../components/ui';
import { FilterEditor } from '../components/FilterEditor';
import { AlertIcon, EyeIcon, PlayIcon, PulseIcon, SlidersIcon, StopIcon } from '../components/icons';
import type { PageProps } from './props';

function eventTone(status: string): Tone {
  if (status === 'started') return 'good';
  if (status === 'failed') return 'bad';
  return 'neutral';
}

export function AutoRendererPage({ state, snapshot, working, ctl }: PageProps) {
  const runtime = snapshot.runtime;
  const running = runtime.watcherStatus === 'running';
  const config = working.autoRenderer;

  // Preset rule step 3: keep preset and skin consistent while this page is shown.
  useEffect(() => {
    ctl.reconcilePreset();
  }, [config, state.library, state.libraryLoaded]);

  const event = runtime.lastAutoRendererEvent;
  const storedPresetMissing =
    config.selectedPresetId !== null &&
    config.selectedPresetId !== '' &&
    !state.library.presets.some((preset) => preset.id === config.selectedPresetId);
  return (
    <div class="grid-2">
      <Card title="Watcher" icon={<EyeIcon />}>
        <div class="pills">
          <Pill tone={runtime.osuStableDetected ? 'good' : 'warn'}>
            {runtime.osuStableDetected ? 'osu!stable found' : 'osu!stable missing'}
          </Pill>
          <Pill tone={runtime.replayDirReady ? 'good' : 'warn'}>
            {runtime.replayDirReady ? 'auto replays ready' : 'auto replays missing'}
          </Pill>
          <Pill tone={runtime.stableReplayDirReady ? 'good' : 'neutral'}>
            {runtime.stableReplayDirReady ? 'saved replays ready' : 'saved replays optional'}
          </Pill>
          <Pill tone={runtime.songsDirReady ? 'good' : 'warn'}>
            {runtime.songsDirReady ? 'songs ready' : 'songs missing'}
          </Pill>
          <Pill tone="neutral">{working.resolution === 'p1080' ? '1080p60' : '720p60'}</Pill>
        </div>
        <div class="field-pair">
          <label class="field-group">
            <span class="field-label">Video quality</span>
            <select
              class="field"
              value={working.resolution}
              onChange={(e: JSX.TargetedEvent<HTMLSelectElement, Event>) => {
                const resolution = e.currentTarget.value as Resolution;
                ctl.updateWorking((w) => ({ ...w, resolution }));
              }}
            >
              <option value="p720">720p60</option>
              <option value="p1080">1080p60</option>
            </select>
            {state.unsaved.resolution !== undefined && (
              <span class="field-note-bad">{`Not saved: ${state.unsaved.resolution}`}</span>
            )}
          </label>
          <label class="field-group">
            <span class="field-label">Preset</span>
            <select
              class="field"
              value={config.selectedPresetId ?? ''}
              onChange={(e: JSX.TargetedEvent<HTMLSelectElement, Event>) => ctl.choosePreset(e.currentTarget.value)}
            >
              <option value="">No preset</option>
              {storedPresetMissing && (
                // The stored choice stays as it is while the held library does not list it.
                <option value={config.selectedPresetId ?? ''} disabled>
                  saved preset (unavailable)
                </option>
              )}
              {state.library.presets.map((preset) => (
                <option key={preset.id} value={preset.id}>
                  {preset.isDefault ? `${preset.name} - default` : preset.name}
                </option>
              ))}
            </select>
          </label>
        </div>
        <p class="line muted">To change the skin, configure it in the selected preset on the web.</p>
        {state.libraryError !== null && (
          <p class="line warn-text">
            Preset library could not refresh: {state.libraryError}
            {errorHint(state.libraryErrorCode) !== null && ` ${errorHint(state.libraryErrorCode)}`}
          </p>
        )}
        <div class="warning-box">
          <AlertIcon />
          <span>
            If you want to save a FAIL replay, press F2 right after failing. Pylo also watches the osu!stable Replays
            folder.
          </span>
        </div>
        <dl class="path-lines">
          <div>
            <dt>Install root: </dt>
            <dd>{runtime.osuStableRoot || TEXTS.autoDetectRoot}</dd>
          </div>
          <div>
            <dt>Auto replay dir: </dt>
            <dd>{runtime.replayDir || 'Unavailable until osu!stable is resolved'}</dd>
          </div>
          <div>
            <dt>Saved replay dir: </dt>
            <dd>{runtime.stableReplayDir || TEXTS.savedReplaysMissing}</dd>
          </div>
          <div>
            <dt>Songs dir: </dt>
            <dd>{runtime.songsDir || 'Unavailable until osu!stable is resolved'}</dd>
          </div>
        </dl>
        <div class="button-row">
          <Button kind="primary" icon={<PlayIcon />} disabled={running} onClick={() => void ctl.startWatcher()}>
            Start watcher
          </Button>
          <Button kind="secondary" icon={<StopIcon />} disabled={!running} onClick={() => void ctl.stopWatcher()}>
            Stop
          </Button>
        </div>
      </Card>
      <Card title="Replay filters" icon={<SlidersIcon />}>
        <FilterEditor config={config} unsaved={state.unsaved} onChange={(change) => ctl.updateAutoRenderer(change)} />
      </Card>
      <Card title="Latest replay event" icon={<PulseIcon />} wide>
        {event ? (
          <Row
            lead={<span class="mono-chip">{event.replayName}</span>}
            title={event.title}
            detail={event.detail}
            trail={<Pill tone={eventTone(event.status)}>{event.status}</Pill>}
          />
        ) : (
          <p class="empty">No new stable replays have been processed in this session yet.</p>
        )}
      </Card>
    </div>
  );
}
