import { useRef } from 'preact/hooks';
import { classes } from './Button';

export interface ChoiceOption<T> {
  value: T;
  label: string;
}

export interface SegmentedChoiceProps<T> {
  options: readonly ChoiceOption<T>[];
  value: T;
  onChange: (value: T) => void;
  /** The name assistive technology reads for the group. */
  label: string;
  disabled?: boolean;
}

const NEXT_KEYS = ['ArrowRight', 'ArrowDown'];
const PREVIOUS_KEYS = ['ArrowLeft', 'ArrowUp'];

/**
 * A row of options with the radio-group role. One option is in the tab
 * order; the arrow keys move to and choose the next or previous one.
 */
export function SegmentedChoice<T>({ options, value, onChange, label, disabled = false }: SegmentedChoiceProps<T>) {
  const group = useRef<HTMLDivElement>(null);
  const chosen = options.findIndex((option) => Object.is(option.value, value));
  const focusable = chosen >= 0 ? chosen : 0;

  const onKeyDown = (event: KeyboardEvent) => {
    if (disabled || options.length === 0) return;
    const current = Math.max(0, chosen);
    let target: number | null = null;
    if (NEXT_KEYS.includes(event.key)) target = (current + 1) % options.length;
    else if (PREVIOUS_KEYS.includes(event.key)) target = (current - 1 + options.length) % options.length;
    else if (event.key === 'Home') target = 0;
    else if (event.key === 'End') target = options.length - 1;
    if (target === null) return;
    event.preventDefault();
    onChange(options[target]!.value);
    group.current?.querySelectorAll<HTMLElement>('[role="radio"]')[target]?.focus();
  };

  return (
    <div
      ref={group}
      role="radiogroup"
      aria-label={label}
      aria-disabled={disabled || undefined}
      class={classes('q-segmented', disabled && 'q-segmented--disabled')}
      onKeyDown={onKeyDown}
    >
      {options.map((option, index) => {
        const on = index === chosen;
        return (
          <button
            key={String(option.value)}
            type="button"
            role="radio"
            aria-checked={on}
            tabIndex={index === focusable ? 0 : -1}
            disabled={disabled}
            class={classes('q-segmented__option', on && 'q-segmented__option--on')}
            onClick={() => onChange(option.value)}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
