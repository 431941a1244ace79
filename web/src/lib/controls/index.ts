// The shared controls of every page.
import './controls.css';

export { Button, classes, type ButtonProps, type ButtonVariant } from './Button';
export { Switch, type SwitchProps } from './Switch';
export { SegmentedChoice, type ChoiceOption, type SegmentedChoiceProps } from './SegmentedChoice';
export {
  Badge,
  EmptyState,
  KeyValueRow,
  NoticeBox,
  Panel,
  SectionHeading,
  SettingRow,
  type BadgeTone,
  type NoticeTone,
} from './Layout';
export { LineGraph, ProgressBar, RingGauge, graphPoints } from './Meters';
export { TwoStepButton, DEFAULT_CONFIRM_LABEL, ARMED_MS, type TwoStepButtonProps } from './TwoStepButton';
export { Modal, DEFAULT_MODAL_WIDTH, type ModalProps } from './Modal';
