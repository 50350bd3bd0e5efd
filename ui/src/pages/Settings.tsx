import type { JSX } from 'preact';
import { useId } from 'preact/hooks';
import { TEXTS } from '../logic/platform';
import { Button, Card, Checkbox, Pill } from '../components/ui';
import { AlertIcon, ChipIcon, FolderIcon, GearIcon } from '../components/icons';
import { autoField } from '../logic/fields';
import { isRegistered } from '../logic/settings';
import type { PageProps } from './props';

function PathField(props: {
  label: string;
  value: string;
  placeholder: string;
  /** The refusal of the value's last save, while it is not saved. */
  unsaved?: string;
  onInput: (value: string) => void;
  /** Leaving the field or pressing Enter: the typed path is saved, and checked, at once. */
  onCommit: () => void;
  onSelect: () => void;
}) {
  // Ids without the label's blanks: aria-describedby reads a list of ids split at blanks.
  const fieldId = useId();
  const noteId = `${fieldId}-unsaved`;
  return (
    <div class="field-group">
      <label class="field-label" for={fieldId}>
        {props.label}
      </label>
      <div class="field-with-button">
        <input
          id={fieldId}
          type="text"
          class={props.unsaved !== undefined ? 'field field-unsaved' : 'field'}
          spellcheck={false}
          value={props.value}
          placeholder={props.placeholder}
          aria-invalid={props.unsaved !== undefined ? true : undefined}
          aria-describedby={props.unsaved !== undefined ? noteId : undefined}
          onInput={(e: JSX.TargetedEvent<HTMLInputElement, Event>) => props.onInput(e.currentTarget.value)}
          onBlur={props.onCommit}
          onKeyDown={(e: KeyboardEvent) => {
            if (e.key === 'Enter' && !e.isComposing) props.onCommit();
          }}
        />
        <Button kind="secondary" icon={<FolderIcon />} onClick={props.onSelect}>
          Select
        </Button>
      </div>
      {/* The note's line is always held, so that a refusal moves nothing below it. */}
      <span
        class="field-note-bad field-note-held"
        id={noteId}
        title={props.unsaved !== undefined ? props.unsaved : undefined}
      >
        {props.unsaved !== undefined ? `Not saved: ${props.unsaved}` : ''}
      </span>
    </div>
  );
}

function ReadOnlyField(props: { label: string; value: string; exists?: boolean }) {
  return (
    <div class="field-group">
      <span class="field-label">{props.label}</span>
      <div class="field-with-button">
        <input type="text" class="field" readOnly value={props.value} aria-label={props.label} />
        {props.exists !== undefined && (
          <Pill tone={props.exists ? 'good' : 'warn'}>{props.exists ? 'Exists' : 'Missing'}</Pill>
        )}
      </div>
    </div>
  );
}

export function SettingsPage({ state, snapshot, working, ctl }: PageProps) {
  const runtime = snapshot.runtime;
  const tools = runtime.ffmpegTools;
  const systemFfmpeg = tools?.build === 'system';
  const registered = isRegistered(state.workerStats, snapshot);
  // Closing the window can keep Pylo running only where the desktop shows its tray icon.
  const noTray = runtime.trayShown === false && working.closeToTrayOnExit;
  return (
    <div class="stack">
      <Card title="Renderer and startup" icon={<GearIcon />}>
        <PathField
          label="Renderer override path"
          value={working.rendererOverridePath}
          placeholder="Optional path for development builds"
          unsaved={state.unsaved.rendererOverridePath}
          onInput={(value) => ctl.typeField('rendererOverridePath', (w) => ({ ...w, rendererOverridePath: value }))}
          onCommit={() => ctl.saveNow('rendererOverridePath')}
          onSelect={() => void ctl.pickRendererPath()}
        />
        <PathField
          label="osu!stable root override"
          value={working.autoRenderer.osuStablePathOverride}
          placeholder={runtime.osuStableRoot || TEXTS.rootPlaceholder}
          unsaved={state.unsaved[autoField('osuStablePathOverride')]}
          onInput={(value) =>
            ctl.typeField(autoField('osuStablePathOverride'), (w) => ({
              ...w,
              autoRenderer: { ...w.autoRenderer, osuStablePathOverride: value },
            }))
          }
          onCommit={() => ctl.saveNow(autoField('osuStablePathOverride'))}
          onSelect={() => void ctl.pickOsuStablePath()}
        />
        <div class="ffmpeg-block" role="group" aria-label="FFmpeg paths">
          <ReadOnlyField label="FFmpeg tools directory" value={tools?.directory ?? ''} />
          <ReadOnlyField
            label={systemFfmpeg ? 'ffmpeg' : 'ffmpeg.exe'}
            value={tools?.ffmpeg?.path ?? ''}
            exists={Boolean(tools?.ffmpeg?.exists)}
          />
          <ReadOnlyField
            label={systemFfmpeg ? 'ffprobe' : 'ffprobe.exe'}
            value={tools?.ffprobe?.path ?? ''}
            exists={Boolean(tools?.ffprobe?.exists)}
          />
        </div>
        <p class="note">{systemFfmpeg ? TEXTS.systemFfmpeg : TEXTS.windowsFfmpeg}</p>
        {!systemFfmpeg && tools?.wineFound === false && (
          <div class="warning-box" role="note">
            <AlertIcon />
            <span>{TEXTS.wineMissing}</span>
          </div>
        )}
        <div class="checks">
          <Checkbox
            label={TEXTS.autostart}
            checked={working.autostart}
            onChange={(checked) => ctl.updateWorking((w) => ({ ...w, autostart: checked }))}
          />
          <Checkbox
            label={TEXTS.startMinimized}
            checked={working.startMinimizedToTray}
            onChange={(checked) => ctl.updateWorking((w) => ({ ...w, startMinimizedToTray: checked }))}
          />
          <Checkbox
            label="Keep running in tray when closing the window"
            checked={working.closeToTrayOnExit}
            describedBy={noTray ? 'no-tray-hint' : undefined}
            onChange={(checked) => ctl.updateWorking((w) => ({ ...w, closeToTrayOnExit: checked }))}
          />
          {noTray && (
            <p class="check-hint" id="no-tray-hint">
              <AlertIcon size={16} />
              <span>{TEXTS.noTray}</span>
            </p>
          )}
        </div>
        <p class="note">{TEXTS.settingsNote}</p>
      </Card>
      {registered && (
        <Card title="Server worker" icon={<ChipIcon />}>
          <div class="checks">
            <Checkbox
              label="Connect as renderer when Pylo opens"
              checked={working.connectWorkerOnLaunch}
              onChange={(checked) => ctl.updateWorking((w) => ({ ...w, connectWorkerOnLaunch: checked }))}
            />
            <Checkbox
              label="Show renderer role in Discord"
              checked={working.showDiscordRendererRole}
              onChange={(checked) => ctl.updateWorking((w) => ({ ...w, showDiscordRendererRole: checked }))}
            />
            <Checkbox
              label="Show graphics card in Pylo status"
              checked={working.showGpuInStatusImage}
              onChange={(checked) => ctl.updateWorking((w) => ({ ...w, showGpuInStatusImage: checked }))}
            />
          </div>
          {/* One note: what is missing when Discord is not linked, else what still has to be done. */}
          <div class="warning-box">
            <AlertIcon />
            {snapshot.config.discordLinked ? (
              <span>
                <button type="button" class="link-button" onClick={() => void ctl.openDiscordInvite()}>
                  Join the server
                </button>{' '}
                so that Pylo can apply the renderer role.
              </span>
            ) : (
              <span>
                Discord is not linked to your Pylo account, so Pylo cannot apply the renderer role yet. Link it,
                then{' '}
                <button type="button" class="link-button" onClick={() => void ctl.openDiscordInvite()}>
                  join the server
                </button>
                .
              </span>
            )}
          </div>
        </Card>
      )}
    </div>
  );
}
