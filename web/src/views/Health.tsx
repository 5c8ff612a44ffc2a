// Storage and backups: the archive's figures, work in progress, backups, the
// maintenance tools and the cold archive, on one page.

import '../styles/care.css';
import './care/texts';
import { t } from '../i18n';
import { BackupsCard } from './care/Backups';
import { ColdArchiveCard } from './care/ColdArchive';
import { JobsCard } from './care/Jobs';
import { MaintenanceCard } from './care/Maintenance';
import { MonthlyCard, ShareCardCard, StatusCard } from './care/Status';

export function Health() {
  return (
    <section class="page care" data-testid="health">
      <header class="page-head">
        <h1>{t('nav.health')}</h1>
      </header>
      <div class="care-grid">
        <StatusCard />
        <JobsCard />
        <MonthlyCard />
        <BackupsCard />
        <MaintenanceCard />
        <ColdArchiveCard />
        <ShareCardCard />
      </div>
    </section>
  );
}
