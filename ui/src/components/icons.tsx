// Our own line icons, drawn on a 24 x 24 grid with round strokes.
import type { ComponentChildren } from 'preact';

interface IconProps {
  size?: number;
  class?: string;
}

function Svg({ size = 18, class: cls, children }: IconProps & { children: ComponentChildren }) {
  return (
    <svg
      class={cls ? `icon ${cls}` : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

/** Gauge: a half dial with a needle. */
export const GaugeIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M4.2 17.5a8.5 8.5 0 1 1 15.6 0" />
    <path d="M12 14.2l4.1-4.6" />
    <circle cx="12" cy="14.6" r="1.5" />
    <path d="M7 11.2l-1.2-.7M12 7.4V6M17.2 11.2l1.2-.7" />
  </Svg>
);

/** Monitor with a play sign. */
export const MonitorPlayIcon = (p: IconProps) => (
  <Svg {...p}>
    <rect x="3" y="4" width="18" height="12.5" rx="2.2" />
    <path d="M10.4 7.8v5l4-2.5z" />
    <path d="M8.5 20h7M12 16.5V20" />
  </Svg>
);

/** Processor chip. */
export const ChipIcon = (p: IconProps) => (
  <Svg {...p}>
    <rect x="6" y="6" width="12" height="12" rx="2" />
    <rect x="9.5" y="9.5" width="5" height="5" rx="0.8" />
    <path d="M9.5 3v3M14.5 3v3M9.5 18v3M14.5 18v3M3 9.5h3M3 14.5h3M18 9.5h3M18 14.5h3" />
  </Svg>
);

/** Clock with a back arrow. */
export const HistoryIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M4.4 9.6A8 8 0 1 1 4 12.8" />
    <path d="M3.6 5.2v4.6h4.6" />
    <path d="M12 8v4.3l2.9 1.8" />
  </Svg>
);

/** Gear. */
export const GearIcon = (p: IconProps) => (
  <Svg {...p}>
    <circle cx="12" cy="12" r="3.1" />
    <path d="M12 2.8l1.6 2.3 2.7-.7.7 2.7 2.7.7-.7 2.7 2.2 1.5-2.2 1.5.7 2.7-2.7.7-.7 2.7-2.7-.7L12 21.2l-1.6-2.3-2.7.7-.7-2.7-2.7-.7.7-2.7L2.8 12l2.2-1.5-.7-2.7 2.7-.7.7-2.7 2.7.7z" />
  </Svg>
);

/** Terminal prompt. */
export const TerminalIcon = (p: IconProps) => (
  <Svg {...p}>
    <rect x="2.8" y="4" width="18.4" height="16" rx="2.4" />
    <path d="M7 9.2l3 2.8-3 2.8M12.5 15h4.5" />
  </Svg>
);

export const PlayIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M7.5 5.2v13.6L18.6 12z" />
  </Svg>
);

export const StopIcon = (p: IconProps) => (
  <Svg {...p}>
    <rect x="6.2" y="6.2" width="11.6" height="11.6" rx="1.6" />
  </Svg>
);

export const DownloadIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M12 3.8v11.4M7.2 10.6l4.8 4.8 4.8-4.8" />
    <path d="M4.5 19.6h15" />
  </Svg>
);

export const RefreshIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M19.2 8.4A7.8 7.8 0 0 0 5 7.2M4.8 15.6A7.8 7.8 0 0 0 19 16.8" />
    <path d="M19.6 3.8v4.8h-4.8M4.4 20.2v-4.8h4.8" />
  </Svg>
);

/** The spinning loader: an open ring. */
export const LoaderIcon = (p: IconProps) => (
  <Svg {...p} class={p.class ? `spin ${p.class}` : 'spin'}>
    <path d="M12 3.5a8.5 8.5 0 1 1-8.2 6.3" />
  </Svg>
);

/** User silhouette. */
export const UserIcon = (p: IconProps) => (
  <Svg {...p}>
    <circle cx="12" cy="8.6" r="3.8" />
    <path d="M4.6 20.2c.9-3.9 3.8-6 7.4-6s6.5 2.1 7.4 6" />
  </Svg>
);

export const LogoutIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M9.5 4.5H6.2a2 2 0 0 0-2 2v11a2 2 0 0 0 2 2h3.3" />
    <path d="M14.2 8.2L18 12l-3.8 3.8M18 12H9.2" />
  </Svg>
);

export const LoginIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M14.5 4.5h3.3a2 2 0 0 1 2 2v11a2 2 0 0 1-2 2h-3.3" />
    <path d="M9.8 8.2l3.8 3.8-3.8 3.8M13.6 12H4.4" />
  </Svg>
);

export const ChevronDownIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M6.5 9.5l5.5 5.5 5.5-5.5" />
  </Svg>
);

export const ChevronRightIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M9.5 6.5l5.5 5.5-5.5 5.5" />
  </Svg>
);

/** Sliders, for the filter card. */
export const SlidersIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M4 7h9M17 7h3M4 17h3M11 17h9" />
    <circle cx="15" cy="7" r="2" />
    <circle cx="9" cy="17" r="2" />
  </Svg>
);

/** Eye, for the watcher. */
export const EyeIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M2.8 12s3.4-6.2 9.2-6.2 9.2 6.2 9.2 6.2-3.4 6.2-9.2 6.2S2.8 12 2.8 12z" />
    <circle cx="12" cy="12" r="2.7" />
  </Svg>
);

/** Pulse line, for latest events. */
export const PulseIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M3 12.5h4l2.2-5.3 3.6 10.1 2.6-6.2 1.3 1.4H21" />
  </Svg>
);

/** Plug, for connecting. */
export const PlugIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M9 3.5v4M15 3.5v4" />
    <path d="M6.5 7.5h11v3.2a5.5 5.5 0 0 1-11 0z" />
    <path d="M12 16.2v4.3" />
  </Svg>
);

/** Broken link, for disconnecting. */
export const UnplugIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M6.5 7.5h11v3.2a5.5 5.5 0 0 1-11 0z" />
    <path d="M12 16.2v4.3M4 4l16 16" />
  </Svg>
);

export const TrashIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M4.5 6.8h15M9.5 6.8V4.6h5v2.2" />
    <path d="M6.4 6.8l.9 12.6h9.4l.9-12.6M10.2 10.5v5.6M13.8 10.5v5.6" />
  </Svg>
);

export const FolderIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M3.5 7.2a2 2 0 0 1 2-2h3.8l2 2.2h7.2a2 2 0 0 1 2 2v7.9a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z" />
  </Svg>
);

export const SignalIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M5 19v-3M9.7 19v-6.5M14.3 19V9M19 19V5" />
  </Svg>
);

export const AlertIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M12 3.8l9 15.6H3z" />
    <path d="M12 9.6v4.6M12 17.1v.1" />
  </Svg>
);

export const CheckIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M5 12.5l4.5 4.5L19 7.5" />
  </Svg>
);

export const ServerIcon = (p: IconProps) => (
  <Svg {...p}>
    <rect x="3.5" y="4" width="17" height="6.5" rx="1.8" />
    <rect x="3.5" y="13.5" width="17" height="6.5" rx="1.8" />
    <path d="M7.2 7.3h.1M7.2 16.8h.1M11 7.3h5.8M11 16.8h5.8" />
  </Svg>
);

export const ListIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M9 6.5h11M9 12h11M9 17.5h11" />
    <path d="M4.5 6.5h.1M4.5 12h.1M4.5 17.5h.1" />
  </Svg>
);

/** A cross: close or hide. */
export const CloseIcon = (p: IconProps) => (
  <Svg {...p}>
    <path d="M6.5 6.5l11 11M17.5 6.5l-11 11" />
  </Svg>
);
